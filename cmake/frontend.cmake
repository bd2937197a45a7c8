# The front end (app/) is built by the native build: its build runs again whenever its sources,
# package files or lock file change, and dist/app is what the program embeds. Its tools need
# node 20.19 or newer and npm; scripts/setup puts a node into tools/node when the system's is
# older, and that one is preferred here.
#
#   TALVERO_FRONTEND_DIR   the front-end build whose files are embedded; default: dist/app, built
#                          from app/. Any other folder is embedded as it is and built by no step.
set(TALVERO_FRONTEND_DEFAULT_DIR "${CMAKE_SOURCE_DIR}/dist/app")
set(TALVERO_FRONTEND_DIR "${TALVERO_FRONTEND_DEFAULT_DIR}" CACHE PATH
    "Front-end build folder whose files are embedded")
# The pages every build must embed.
set(TALVERO_FRONTEND_PAGES index.html overlay.html correction.html)
set(TALVERO_FRONTEND_STAMP "")

if(TALVERO_FRONTEND_DIR STREQUAL TALVERO_FRONTEND_DEFAULT_DIR
   AND EXISTS ${CMAKE_SOURCE_DIR}/app/package.json)
  set(_node_help "run scripts/setup, which installs node and npm")
  find_program(TALVERO_NODE node HINTS ${CMAKE_SOURCE_DIR}/tools/node/node_modules/.bin
               NO_CACHE)
  find_program(TALVERO_NPM npm NO_CACHE)
  if(NOT TALVERO_NODE)
    message(FATAL_ERROR "node is missing; the front end (app/) is built with it: ${_node_help}")
  endif()
  if(NOT TALVERO_NPM)
    message(FATAL_ERROR "npm is missing; the front end (app/) is built with it: ${_node_help}")
  endif()
  execute_process(COMMAND ${TALVERO_NODE} --version OUTPUT_VARIABLE _node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_rc)
  string(REGEX REPLACE "^v" "" _node_version "${_node_version}")
  if(NOT _node_rc EQUAL 0 OR _node_version VERSION_LESS 20.19)
    message(FATAL_ERROR "${TALVERO_NODE} is node '${_node_version}'; the front end's tools need "
                        "20.19 or newer: ${_node_help}")
  endif()
  get_filename_component(_node_dir ${TALVERO_NODE} DIRECTORY)

  file(GLOB_RECURSE _frontend_inputs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/app/src/* ${CMAKE_SOURCE_DIR}/app/public/* ${CMAKE_SOURCE_DIR}/app/build/*
       ${CMAKE_SOURCE_DIR}/app/tests/*.ts ${CMAKE_SOURCE_DIR}/app/tests/*.tsx)
  file(GLOB _frontend_top CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/*.html
       ${CMAKE_SOURCE_DIR}/app/*.json ${CMAKE_SOURCE_DIR}/app/*.ts)
  set(TALVERO_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend.stamp)
  add_custom_command(
    OUTPUT ${TALVERO_FRONTEND_STAMP}
    COMMAND ${CMAKE_COMMAND} -DAPP=${CMAKE_SOURCE_DIR}/app -DOUT=${TALVERO_FRONTEND_DIR}
            -DNODE_DIR=${_node_dir} -DNPM=${TALVERO_NPM} "-DPAGES=${TALVERO_FRONTEND_PAGES}"
            -DSTAMP=${TALVERO_FRONTEND_STAMP}
            -P ${CMAKE_SOURCE_DIR}/cmake/frontend_build.cmake
    DEPENDS ${_frontend_inputs} ${_frontend_top} ${CMAKE_SOURCE_DIR}/cmake/frontend_build.cmake
    COMMENT "Building the front end (app/) into dist/app"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(frontend ALL DEPENDS ${TALVERO_FRONTEND_STAMP})
endif()
