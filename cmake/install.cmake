# Install rules, all in this one place (the update package is made from them too). An install
# folder holds the program, its paste helper beside it, the desktop shell's extension for the web
# process in web-extensions, the recognizer script in resources/python, which is where the
# program looks for them, and the marker .talvero-app that the update package's header asks for;
# bin/talvero links to the program.
#
#   TALVERO_INSTALL_DIR         the install folder below the prefix (default lib/talvero; "."
#                               makes the prefix itself the install folder)
#   TALVERO_UPDATE_SIGNING_KEY  the minisign secret key that `package_update` signs with
set(TALVERO_INSTALL_DIR "lib/talvero" CACHE STRING "Install folder of talvero below the prefix")

if(TARGET talvero)
  install(TARGETS talvero RUNTIME DESTINATION ${TALVERO_INSTALL_DIR})
endif()
if(TARGET fernhand)
  install(TARGETS fernhand RUNTIME DESTINATION ${TALVERO_INSTALL_DIR})
endif()
if(TARGET talvero_web_extension)
  install(TARGETS talvero_web_extension LIBRARY DESTINATION ${TALVERO_INSTALL_DIR}/web-extensions)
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

if(NOT (TARGET talvero AND TARGET fernhand))
  return()
endif()
# The marker, the update package (update-package/Talvero-<version>.sh) and its signing.
include(${CMAKE_CURRENT_LIST_DIR}/update_package/update_package.cmake)

# package_update: builds the package and signs it with minisign (beside it as .minisig), then
# checks it against the key built into talvero. Debug builds sign with the committed test-only
# key by default; any other build must name its own key and refuses the test-only one.
set(TALVERO_TEST_ONLY_SIGNING_DIR ${CMAKE_SOURCE_DIR}/tests/fixtures/update-signing)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_default_signing_key ${TALVERO_TEST_ONLY_SIGNING_DIR}/test-only.key)
else()
  set(_default_signing_key "")
endif()
set(TALVERO_UPDATE_SIGNING_KEY "${_default_signing_key}" CACHE FILEPATH
    "minisign secret key that package_update signs the update package with")
set(_package_update_args
  -DCPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
  -DVERSION=${PROJECT_VERSION}
  -DSIGNING_KEY=${TALVERO_UPDATE_SIGNING_KEY}
  -DPUBKEY=${TALVERO_UPDATE_PUBKEY}
  -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DTEST_ONLY_DIR=${TALVERO_TEST_ONLY_SIGNING_DIR})
set(_package_update_script ${CMAKE_CURRENT_LIST_DIR}/update_package/signed_package.cmake)
add_custom_target(package_update
  COMMAND ${CMAKE_COMMAND} ${_package_update_args} -DOUT_DIR=${CMAKE_BINARY_DIR}/update-package
          -P ${_package_update_script}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  USES_TERMINAL
  COMMENT "Building and signing ${TALVERO_UPDATE_PACKAGE}")
add_dependencies(package_update talvero fernhand)
# The tests make the same package into a folder of their own: package-update-command.txt holds
# the arguments above one a line and the script's path last, for
# cmake <arguments> -DOUT_DIR=<folder> -P <script>.
if(TALVERO_BUILD_TESTS)
  string(JOIN "\n" _package_update_lines ${_package_update_args} ${_package_update_script})
  file(WRITE ${CMAKE_BINARY_DIR}/package-update-command.txt "${_package_update_lines}\n")
endif()
