# Checks of the module layout that run at configure time, once every target exists.

# Every target `target` links, directly or through others (generator expressions stripped). A
# shared library's private dependencies stay inside it: the engine layer stands in for a platform
# library, whose own dependencies are its business.
function(mirn_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "SHARED_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(libs ${item} ${property})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Stops the configuration when one of `targets` links GTK, WebKit, libsoup, GLib or X11, however
# indirectly: these targets are shared with the helper program or meant to be usable without a
# display stack.
function(mirn_require_gtk_free)
  foreach(target IN LISTS ARGN)
    mirn_link_closure(${target} closure)
    foreach(forbidden PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SOUP PkgConfig::GIO
                      PkgConfig::X11)
      if(forbidden IN_LIST closure)
        message(FATAL_ERROR "${target} must stay free of GTK and WebKit, but it links ${forbidden} "
                            "(through: ${closure})")
      endif()
    endforeach()
  endforeach()
endfunction()
