# The update package: a CPack STGZ archive of what the install rules lay out below the prefix,
# with our own header (header.sh.in) in place of the stock one, named Talvero-<version>.sh under
# <build>/update-package. The header honours "/S /R /UPDATE /ARGS", unpacks beside the installed
# folder, takes its TALVERO_INSTALL_DIR part, swaps it in and relaunches the program. The install
# rules also write the marker .talvero-app (holding the version) into the install folder: the
# header updates only a folder that holds it, never a build tree. Included by the install rules
# and by the tests' small payload project, so both use the same header; the includer sets
# TALVERO_INSTALL_DIR.
file(WRITE ${CMAKE_BINARY_DIR}/update-package-marker/.talvero-app "${PROJECT_VERSION}\n")
install(FILES ${CMAKE_BINARY_DIR}/update-package-marker/.talvero-app
        DESTINATION ${TALVERO_INSTALL_DIR})

set(CPACK_GENERATOR STGZ)
set(CPACK_PACKAGE_NAME Talvero)
set(CPACK_PACKAGE_VENDOR Talvero)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No "-Linux" suffix: the staged name's version is read from the file name.
set(CPACK_PACKAGE_FILE_NAME Talvero-${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/update-package)
set(CPACK_STGZ_HEADER_FILE ${CMAKE_CURRENT_LIST_DIR}/header.sh.in)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The header's name for the install folder inside the payload.
set(CPACK_TALVERO_INSTALL_DIR ${TALVERO_INSTALL_DIR})
include(CPack)
set(TALVERO_UPDATE_PACKAGE ${CMAKE_BINARY_DIR}/update-package/Talvero-${PROJECT_VERSION}.sh)
