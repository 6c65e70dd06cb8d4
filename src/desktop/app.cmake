# The tarvo executable: the desktop library and the built page
# (frontend/dist) copied into the binary. The window back-end is a module of
# its own, loaded only in window mode, so that `tarvo --web` never loads GTK
# or WebKit.
pkg_check_modules(WINDOW REQUIRED IMPORTED_TARGET gtk4 webkitgtk-6.0 x11)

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

add_executable(tarvo ${CMAKE_SOURCE_DIR}/src/desktop/main.cpp ${TARVO_EMBEDDED})
target_link_libraries(tarvo PRIVATE tarvo_desktop ${CMAKE_DL_LIBS})
# The window module calls back into the app's own code (log, shell server,
# signals, assets): only the project's symbols are exported for it.
target_link_options(tarvo PRIVATE "LINKER:--export-dynamic-symbol=_ZN5tarvo*"
                    "LINKER:--export-dynamic-symbol=_ZNK5tarvo*")

# The renderer choice, shared by the window and the floor program measured
# against it.
add_library(tarvo_window_renderer OBJECT ${CMAKE_SOURCE_DIR}/src/desktop/window/renderer.cpp)
set_target_properties(tarvo_window_renderer PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                                       VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(tarvo_window_renderer PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarvo_window_renderer PUBLIC PkgConfig::WINDOW)

# The window back-end, beside the executable: the only code that sees GTK and
# WebKit. Its one exported symbol is the factory main() looks up.
file(GLOB TARVO_WINDOW_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/window/*.cpp)
list(REMOVE_ITEM TARVO_WINDOW_SRCS ${CMAKE_SOURCE_DIR}/src/desktop/window/renderer.cpp)
add_library(tarvo_window MODULE ${TARVO_WINDOW_SRCS})
set_target_properties(tarvo_window PROPERTIES OUTPUT_NAME tarvo-window PREFIX "" CXX_VISIBILITY_PRESET hidden
                                              VISIBILITY_INLINES_HIDDEN ON)
# Compiled against the desktop library's headers as the executable sees them,
# but not linked to it: its symbols come from the executable at load time.
target_include_directories(tarvo_window PRIVATE $<TARGET_PROPERTY:tarvo_desktop,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(tarvo_window PRIVATE $<TARGET_PROPERTY:tarvo_desktop,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(tarvo_window PRIVATE tarvo_window_renderer PkgConfig::WINDOW)
add_dependencies(tarvo tarvo_window)

if(TARVO_BENCH)
  # The floor: a bare GTK + WebKit window, built like the app's.
  add_executable(tarvo-floor ${CMAKE_SOURCE_DIR}/bench/floor/floor.cpp)
  target_link_libraries(tarvo-floor PRIVATE tarvo_window_renderer PkgConfig::WINDOW)
endif()
