# The tarvo executable: the desktop library, the GTK window back-end and the
# built page (frontend/dist) copied into the binary.
pkg_check_modules(WINDOW REQUIRED IMPORTED_TARGET gtk4 webkitgtk-6.0)

set(TARVO_DIST ${CMAKE_SOURCE_DIR}/frontend/dist)
set(TARVO_EMBEDDED ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
# Re-globbed at every build, so a new or removed file of the page is noticed.
file(GLOB_RECURSE TARVO_DIST_FILES CONFIGURE_DEPENDS ${TARVO_DIST}/*)
add_custom_command(
  OUTPUT ${TARVO_EMBEDDED}
  COMMAND ${CMAKE_COMMAND} -DDIST=${TARVO_DIST} -DOUT=${TARVO_EMBEDDED}
          -P ${CMAKE_SOURCE_DIR}/src/desktop/embed_assets.cmake
  DEPENDS ${TARVO_DIST_FILES} ${CMAKE_SOURCE_DIR}/src/desktop/embed_assets.cmake
  COMMENT "Embedding the page from frontend/dist"
  VERBATIM)

# The window back-end: the only code that sees GTK and WebKit.
file(GLOB TARVO_WINDOW_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/window/*.cpp)
add_library(tarvo_window STATIC ${TARVO_WINDOW_SRCS})
target_link_libraries(tarvo_window PUBLIC tarvo_desktop PkgConfig::WINDOW)

add_executable(tarvo ${CMAKE_SOURCE_DIR}/src/desktop/main.cpp ${TARVO_EMBEDDED})
target_link_libraries(tarvo PRIVATE tarvo_desktop tarvo_window)
