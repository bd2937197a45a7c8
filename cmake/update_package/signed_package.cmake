# cmake -DCPACK_CONFIG= -DOUT_DIR= -DVERSION= -DSIGNING_KEY= -DPUBKEY= -DBUILD_TYPE=
#       -DTEST_ONLY_DIR= -P signed_package.cmake
# Packs OUT_DIR/Talvero-VERSION.sh with cpack from CPACK_CONFIG, signs it with minisign into
# Talvero-VERSION.sh.minisig and checks the signature against PUBKEY (the base64 text of the
# public-key file built into talvero). The trusted comment binds the version
# ("timestamp:…<tab>file:Talvero-VERSION.sh<tab>version:VERSION"): talvero takes the package only
# under the version it was signed for. Refuses the test-only key for any build but Debug.
if(SIGNING_KEY STREQUAL "")
  message(FATAL_ERROR "package_update: set TALVERO_UPDATE_SIGNING_KEY to the release signing key")
endif()
file(READ ${TEST_ONLY_DIR}/test-only.pub.base64 test_only_pubkey)
string(STRIP "${test_only_pubkey}" test_only_pubkey)
file(SHA256 ${TEST_ONLY_DIR}/test-only.key test_only_key_hash)
file(SHA256 ${SIGNING_KEY} signing_key_hash)
if(NOT BUILD_TYPE STREQUAL "Debug" AND
   (signing_key_hash STREQUAL test_only_key_hash OR PUBKEY STREQUAL test_only_pubkey))
  message(FATAL_ERROR "package_update: the test-only key never signs a ${BUILD_TYPE} build")
endif()

find_program(MINISIGN minisign REQUIRED)
set(PACKAGE ${OUT_DIR}/Talvero-${VERSION}.sh)
file(REMOVE ${PACKAGE} ${PACKAGE}.minisig)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${CPACK_CONFIG} -B ${OUT_DIR}
                RESULT_VARIABLE packed)
if(NOT packed EQUAL 0 OR NOT EXISTS ${PACKAGE})
  message(FATAL_ERROR "package_update: cpack could not make ${PACKAGE}")
endif()
string(TIMESTAMP now "%s" UTC)
execute_process(
  COMMAND ${MINISIGN} -S -s ${SIGNING_KEY} -m ${PACKAGE}
          -t "timestamp:${now}\tfile:Talvero-${VERSION}.sh\tversion:${VERSION}"
  RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "package_update: minisign could not sign ${PACKAGE}")
endif()

# The package must verify against the key that talvero checks it with.
set(pubkey_file ${PACKAGE}.built-in.pub)
file(WRITE ${pubkey_file}.base64 "${PUBKEY}")
execute_process(COMMAND base64 -d ${pubkey_file}.base64 OUTPUT_FILE ${pubkey_file}
                RESULT_VARIABLE decoded)
execute_process(COMMAND ${MINISIGN} -V -q -p ${pubkey_file} -m ${PACKAGE} RESULT_VARIABLE verified)
file(REMOVE ${pubkey_file} ${pubkey_file}.base64)
if(NOT decoded EQUAL 0 OR NOT verified EQUAL 0)
  message(FATAL_ERROR "package_update: ${PACKAGE} does not verify against the key built into "
                      "talvero (TALVERO_UPDATE_PUBKEY)")
endif()
message(STATUS "package_update: ${PACKAGE} and ${PACKAGE}.minisig")
