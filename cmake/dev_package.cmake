# Makes DEST (a build tree's tolva/, where tolva._batch is built) a complete
# package: a relative symbolic link to every entry of SOURCE (src/tolva) beside
# the compiled modules, so that a build tree alone on PYTHONPATH runs the
# source's Python with that tree's extension modules. Run at every build:
# links for added entries appear, links whose entry is gone are removed, and
# nothing but links is ever removed.
#   cmake -DSOURCE=<src/tolva> -DDEST=<build>/tolva -P dev_package.cmake
cmake_minimum_required(VERSION 3.18)
if(NOT IS_DIRECTORY "${SOURCE}" OR NOT DEST)
  message(FATAL_ERROR "dev_package.cmake: SOURCE (a folder) and DEST are required")
endif()
file(MAKE_DIRECTORY "${DEST}")

# Python's caches and hidden files belong to whichever tree compiled them.
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE}" "${SOURCE}/*")
list(FILTER entries EXCLUDE REGEX "^(__pycache__|\\..*)$")

file(GLOB present LIST_DIRECTORIES true RELATIVE "${DEST}" "${DEST}/*")
foreach(name IN LISTS present)
  # The tree holds no links but these: any link not for a current entry is stale.
  if(IS_SYMLINK "${DEST}/${name}" AND NOT name IN_LIST entries)
    file(REMOVE "${DEST}/${name}")
  endif()
endforeach()

file(RELATIVE_PATH up "${DEST}" "${SOURCE}")
foreach(name IN LISTS entries)
  set(link "${DEST}/${name}")
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" target)
    if(target STREQUAL "${up}/${name}")
      continue()
    endif()
    file(REMOVE "${link}")
  elseif(EXISTS "${link}")
    message(FATAL_ERROR "${link} is in the way of a link to ${SOURCE}/${name}: remove it")
  endif()
  file(CREATE_LINK "${up}/${name}" "${link}" SYMBOLIC)
endforeach()
