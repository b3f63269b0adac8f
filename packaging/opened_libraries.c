/* Links the libraries the programs open at run time, so that dpkg-shlibdeps can name their
   packages (cmake/Install.cmake). Never installed, never run. */
int main(void) {
    return 0;
}
