# Install rules, all in this one place (the update package is made from them too). An install
# folder holds the program, its paste helper beside it and the recognizer script in
# resources/python, which is where the program looks for them; bin/talvero links to the program.
#
#   TALVERO_INSTALL_DIR   the install folder below the prefix (default lib/talvero; "." makes the
#                         prefix itself the install folder)
set(TALVERO_INSTALL_DIR "lib/talvero" CACHE STRING "Install folder of talvero below the prefix")

if(TARGET talvero)
  install(TARGETS talvero RUNTIME DESTINATION ${TALVERO_INSTALL_DIR})
endif()
if(TARGET fernhand)
  install(TARGETS fernhand RUNTIME DESTINATION ${TALVERO_INSTALL_DIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/python/transcribe_sidecar.py
        DESTINATION ${TALVERO_INSTALL_DIR}/resources/python)
if(TARGET talvero AND NOT TALVERO_INSTALL_DIR STREQUAL "bin")
  string(CONFIGURE [[
    set(_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
    file(MAKE_DIRECTORY "${_bin}")
    file(RELATIVE_PATH _target "${_bin}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@TALVERO_INSTALL_DIR@/talvero")
    file(CREATE_LINK "${_target}" "${_bin}/talvero" SYMBOLIC)
  ]] _link_code @ONLY)
  install(CODE "${_link_code}")
endif()
