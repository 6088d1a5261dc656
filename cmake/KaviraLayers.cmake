# kavira_layer(<target>)
# The target's public include folder holds its own source folder and nothing
# else: a link named after the folder (so "sip/SIP.h" keeps its name) in a
# folder of the build tree. A library sees the headers of what it links and
# of itself, so the build enforces the layering: platform cannot include
# controller, nor sip app.
function(kavira_layer target)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(root "${PROJECT_BINARY_DIR}/layers/${folder}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
