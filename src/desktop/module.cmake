# The GTK window back-end is linked into the app executable only (see
# app.cmake), so the library and its tests build without GTK.
get_target_property(_desktop_srcs tarvo_desktop SOURCES)
list(FILTER _desktop_srcs EXCLUDE REGEX "/src/desktop/window/")
set_property(TARGET tarvo_desktop PROPERTY SOURCES ${_desktop_srcs})
