# The installed layout, read from packaging/manifest.txt: where every item goes, what the uninstaller
# does with it, and the header that gives the programs the same paths.
#
#   vokt_install(<item> TARGET <target>)   the target's file at the item's place
#   vokt_install(<item> FILE <file>)       the file at the item's place (renamed to it)
#   vokt_install(<item> [TARGETS <target>...] [FILES <file>...])   into the item's folder
#   vokt_item_path(<item> <var>)           the item's place
# DEPENDS <target>... names what makes the files. The target vokt_installed builds everything
# installed.
#
# Items are installed at their absolute places, so the prefix is /usr and staging uses DESTDIR.
set(VOKT_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/manifest.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VOKT_MANIFEST})
set(VOKT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VOKT_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE VOKT_MULTIARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

# "@NAME@" placeholders replaced by the manifest's "set" values and @MULTIARCH@.
function(_vokt_layout_expand text out)
  get_property(names GLOBAL PROPERTY VOKT_LAYOUT_VARIABLES)
  foreach(name IN LISTS names)
    get_property(value GLOBAL PROPERTY VOKT_LAYOUT_${name})
    string(REPLACE "@${name}@" "${value}" text "${text}")
  endforeach()
  string(REPLACE "@MULTIARCH@" "${VOKT_MULTIARCH}" text "${text}")
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${VOKT_MANIFEST}: unknown placeholder in \"${text}\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_vokt_read_manifest)
  file(STRINGS ${VOKT_MANIFEST} lines)
  set(items)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*(#.*)?$")
      continue()
    elseif(line MATCHES "^set[ \t]+([A-Z_]+)[ \t]+([^ \t]+)[ \t]*$")
      set_property(GLOBAL APPEND PROPERTY VOKT_LAYOUT_VARIABLES ${CMAKE_MATCH_1})
      set_property(GLOBAL PROPERTY VOKT_LAYOUT_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    elseif(line MATCHES "^([A-Za-z]+)[ \t]+(remove|folder|folder-if-empty|keep)[ \t]+(/[^ \t]*[^ \t/])[ \t]+([^ \t].*)$")
      set(name ${CMAKE_MATCH_1})
      if(name IN_LIST items)
        message(FATAL_ERROR "${VOKT_MANIFEST}:${number}: item ${name} listed twice")
      endif()
      list(APPEND items ${name})
      set_property(GLOBAL PROPERTY VOKT_ITEM_${name}_REMOVAL ${CMAKE_MATCH_2})
      set_property(GLOBAL PROPERTY VOKT_ITEM_${name}_TEMPLATE ${CMAKE_MATCH_3})
      set_property(GLOBAL PROPERTY VOKT_ITEM_${name}_NOTE "${CMAKE_MATCH_4}")
    else()
      message(FATAL_ERROR "${VOKT_MANIFEST}:${number}: expected \"set NAME value\" or "
                          "\"Name remove|folder|folder-if-empty|keep /path description\", got \"${line}\"")
    endif()
  endforeach()
  foreach(name IN LISTS items)
    get_property(template GLOBAL PROPERTY VOKT_ITEM_${name}_TEMPLATE)
    _vokt_layout_expand("${template}" path)
    set_property(GLOBAL PROPERTY VOKT_ITEM_${name}_PATH ${path})
  endforeach()
  set_property(GLOBAL PROPERTY VOKT_ITEMS ${items})
endfunction()

function(vokt_item_path item out)
  get_property(path GLOBAL PROPERTY VOKT_ITEM_${item}_PATH)
  if(NOT path)
    message(FATAL_ERROR "No item ${item} in ${VOKT_MANIFEST}")
  endif()
  set(${out} ${path} PARENT_SCOPE)
endfunction()

function(vokt_layout_value name out)
  get_property(value GLOBAL PROPERTY VOKT_LAYOUT_${name})
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The file name a target builds, as far as the install needs it.
function(_vokt_target_file_name target out)
  get_target_property(type ${target} TYPE)
  get_target_property(base ${target} OUTPUT_NAME)
  if(NOT base)
    set(base ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(base ${CMAKE_SHARED_LIBRARY_PREFIX}${base}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  set(${out} ${base} PARENT_SCOPE)
endfunction()

function(vokt_install item)
  cmake_parse_arguments(I "" "TARGET;FILE" "TARGETS;FILES;DEPENDS" ${ARGN})
  vokt_item_path(${item} path)
  get_filename_component(folder ${path} DIRECTORY)
  get_filename_component(name ${path} NAME)
  if(I_TARGET)
    _vokt_target_file_name(${I_TARGET} built)
    if(NOT built STREQUAL name)
      message(FATAL_ERROR "${I_TARGET} builds ${built}, but ${item} is ${path}")
    endif()
    get_target_property(type ${I_TARGET} TYPE)
    if(type STREQUAL "EXECUTABLE")
      install(TARGETS ${I_TARGET} RUNTIME DESTINATION ${folder})
    else()
      # Shared libraries are not executable files (Debian policy).
      install(TARGETS ${I_TARGET} LIBRARY DESTINATION ${folder}
              PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  elseif(I_FILE)
    install(FILES ${I_FILE} DESTINATION ${folder} RENAME ${name})
  elseif(I_TARGETS OR I_FILES)
    if(I_TARGETS)
      install(TARGETS ${I_TARGETS} RUNTIME DESTINATION ${path})
    endif()
    if(I_FILES)
      install(FILES ${I_FILES} DESTINATION ${path})
    endif()
  else()
    message(FATAL_ERROR "vokt_install(${item}): TARGET, FILE, TARGETS or FILES")
  endif()
  set_property(GLOBAL APPEND PROPERTY VOKT_INSTALLED_ITEMS ${item})
  set_property(GLOBAL APPEND PROPERTY VOKT_INSTALLED_TARGETS ${I_TARGET} ${I_TARGETS} ${I_DEPENDS})
endfunction()

# Every item that is not a folder of other items has an install rule; vokt_installed builds them.
function(_vokt_check_layout_installed)
  get_property(items GLOBAL PROPERTY VOKT_ITEMS)
  get_property(installed GLOBAL PROPERTY VOKT_INSTALLED_ITEMS)
  foreach(item IN LISTS items)
    get_property(removal GLOBAL PROPERTY VOKT_ITEM_${item}_REMOVAL)
    if(NOT removal MATCHES "^folder" AND NOT item IN_LIST installed)
      message(FATAL_ERROR "${VOKT_MANIFEST}: ${item} has no install rule (vokt_install)")
    endif()
  endforeach()
  get_property(targets GLOBAL PROPERTY VOKT_INSTALLED_TARGETS)
  add_custom_target(vokt_installed)
  add_dependencies(vokt_installed ${targets})
endfunction()

# platform/installed.h: the manifest for the programs. C++ names: k<Item> for each item's place.
function(_vokt_write_layout_header)
  get_property(items GLOBAL PROPERTY VOKT_ITEMS)
  set(table "")
  set(places "")
  foreach(item IN LISTS items)
    get_property(removal GLOBAL PROPERTY VOKT_ITEM_${item}_REMOVAL)
    get_property(path GLOBAL PROPERTY VOKT_ITEM_${item}_PATH)
    if(removal STREQUAL "remove")
      set(kind Remove)
    elseif(removal STREQUAL "folder")
      set(kind Folder)
    elseif(removal STREQUAL "folder-if-empty")
      set(kind FolderIfEmpty)
    else()
      set(kind Keep)
    endif()
    string(APPEND table "    {\"${item}\", \"${path}\", Removal::${kind}},\n")
    string(APPEND places "inline constexpr const char* k${item} = \"${path}\";\n")
  endforeach()
  set(header "// The installed layout, made from packaging/manifest.txt by cmake/InstallLayout.cmake.
#pragma once

namespace installed {

enum class Removal { Remove, Folder, FolderIfEmpty, Keep };

struct Item {
    const char* name;
    const char* path;  // absolute below the install root
    Removal removal;
};

// Every item in the order of removal.
inline constexpr Item kItems[] = {
${table}};

// Each item's place.
${places}
}  // namespace installed
")
  file(WRITE ${VOKT_GENERATED_DIR}/platform/installed.h.new "${header}")
  configure_file(${VOKT_GENERATED_DIR}/platform/installed.h.new ${VOKT_GENERATED_DIR}/platform/installed.h COPYONLY)
endfunction()

_vokt_read_manifest()
_vokt_write_layout_header()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _vokt_check_layout_installed)

# The layout is fixed: a different prefix would put the programs where they do not look.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix (the layout needs /usr)" FORCE)
endif()
install(CODE "
if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  message(FATAL_ERROR \"The installed layout is fixed (packaging/manifest.txt): install with the prefix /usr, \"
                      \"and stage it elsewhere with DESTDIR=<folder>, not with --prefix \${CMAKE_INSTALL_PREFIX}.\")
endif()")
