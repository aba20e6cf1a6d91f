# packaging/INSTALLED.md is the manifest's table as the build makes it.
file(READ ${MADE} made)
file(READ ${COMMITTED} committed)
if(NOT made STREQUAL committed)
  message(FATAL_ERROR "packaging/INSTALLED.md is not what packaging/manifest.txt makes of it; "
                      "copy ${MADE} over it.\nIt should read:\n${made}")
endif()
