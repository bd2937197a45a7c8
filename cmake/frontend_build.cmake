# cmake -DAPP=app -DOUT=dist/app -DNODE_DIR=... -DNPM=npm -DPAGES=a;b -DSTAMP=file -P this: the
# front end's build step. Installs its packages when the lock file differs from the one they were
# installed from (the same mark scripts/setup keeps), builds, and checks that every page is there.
set(ENV{PATH} "${NODE_DIR}:$ENV{PATH}")

file(MD5 ${APP}/package-lock.json _want)
set(_mark ${APP}/node_modules/.talvero-lock.md5)
set(_have "")
if(EXISTS ${_mark})
  file(READ ${_mark} _have)
  string(STRIP "${_have}" _have)
endif()
if(NOT _have STREQUAL _want)
  message(STATUS "Front end: npm ci in app/")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${APP} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci in app/ failed")
  endif()
  file(WRITE ${_mark} "${_want}\n")
endif()

execute_process(COMMAND ${NPM} run --silent build WORKING_DIRECTORY ${APP} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the front end's build (npm run build in app/) failed")
endif()
foreach(page IN LISTS PAGES)
  if(NOT EXISTS ${OUT}/${page})
    message(FATAL_ERROR "the front end's build made no ${OUT}/${page}")
  endif()
endforeach()
file(TOUCH ${STAMP})
