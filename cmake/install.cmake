# What `cmake --install` puts in place and what `cpack -G DEB` packs.
#
# Three components, one Debian package each:
#   tool  korvex         the program, its man page and bash completion
#   lib   libkorvex0     the shared library
#   dev   libkorvex-dev  headers, the static library, the CMake package and
#                        the pkg-config files
# A plain `cmake --install` installs all three.

include(CMakePackageConfigHelpers)

set(KORVEX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvex")
set(KORVEX_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS korvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES cli/korvex.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME korvex COMPONENT tool)

# Man pages and changelogs are installed compressed, as Debian requires; -n
# keeps the name and time out of the gzip header so that the packages are
# reproducible.
find_program(KORVEX_GZIP gzip)
function(korvex_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KORVEX_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}")
endfunction()
set(korvex_man "${CMAKE_CURRENT_SOURCE_DIR}/doc/korvex.1")
if(KORVEX_GZIP)
  set(korvex_man_gz "${CMAKE_CURRENT_BINARY_DIR}/korvex.1.gz")
  korvex_gzip(${korvex_man} ${korvex_man_gz})
  add_custom_target(korvex_man ALL DEPENDS ${korvex_man_gz})
  install(FILES ${korvex_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
else()
  install(FILES ${korvex_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

install(TARGETS korvex_shared EXPORT korvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(TARGETS korvex_static EXPORT korvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/korvex/korvex.h include/korvex/korvex.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvex COMPONENT dev)

install(EXPORT korvexTargets NAMESPACE korvex:: DESTINATION ${KORVEX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/korvexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvexConfig.cmake
  INSTALL_DESTINATION ${KORVEX_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/korvexConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/korvexConfigVersion.cmake
  DESTINATION ${KORVEX_CMAKE_DIR} COMPONENT dev)

# The pkg-config files name the prefix they are installed under, plainly:
# they are written at install time, so that `cmake --install --prefix P`
# and a package's /usr each get their own, and pkg-config leaves out the
# system's folders. A static link of the C++ implementation needs the C++
# runtime, hence Libs.private.
list(TRANSFORM KORVEX_STATIC_RUNTIME PREPEND -l OUTPUT_VARIABLE korvex_runtime_flags)
list(JOIN korvex_runtime_flags " " KORVEX_PC_LIBS_PRIVATE)
string(APPEND KORVEX_PC_LIBS_PRIVATE " -pthread")
foreach(module korvex korvex-cpp)
  install(CODE "
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KORVEX_PC_LIBS_PRIVATE \"${KORVEX_PC_LIBS_PRIVATE}\")
    set(KORVEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/${module}.pc.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/${module}.pc\" @ONLY)"
    COMPONENT dev)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${module}.pc DESTINATION ${KORVEX_PKGCONFIG_DIR} COMPONENT dev)
endforeach()

# ---- Debian packages --------------------------------------------------------

set(KORVEX_MAINTAINER "korvex authors <korvex@example.org>"
    CACHE STRING "Maintainer field of the Debian packages: Name <address>")
set(KORVEX_DEBIAN_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(korvex_deb_version "${PROJECT_VERSION}-${KORVEX_DEBIAN_RELEASE}")

# Each package carries the licence as its copyright file and a changelog.
# The copyright file holds the licence as a paragraph: each line indented, an
# empty one as " .".
file(STRINGS LICENSE korvex_license_lines)
set(korvex_license_indented "")
foreach(line IN LISTS korvex_license_lines)
  if(line STREQUAL "")
    set(line ".")
  endif()
  string(APPEND korvex_license_indented " ${line}\n")
endforeach()
string(REGEX REPLACE "\n$" "" korvex_license_indented "${korvex_license_indented}")
configure_file(cmake/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
if(KORVEX_GZIP)
  set(korvex_changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz")
  korvex_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ${korvex_changelog_gz})
  add_custom_target(korvex_changelog ALL DEPENDS ${korvex_changelog_gz})
  set(korvex_component_packages tool:korvex lib:libkorvex0 dev:libkorvex-dev)
  if(KORVEX_BUILD_PYTHON)
    list(APPEND korvex_component_packages python:python3-korvex)
  endif()
  foreach(component_package ${korvex_component_packages})
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${korvex_changelog_gz}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    install(FILES cmake/debian/overrides/${package}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
  endforeach()
endif()

set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VENDOR "the korvex authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool lib dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KORVEX_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE korvex)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Descriptions: the synopsis, then paragraphs; CPack indents each line, and
# an empty line becomes " .".
set(korvex_about
  "korvex compresses one file into a small format of its own and restores it\n"
  "exactly. Two variants trade reach for copy length: type 1 reaches 2048\n"
  "bytes back with copies of up to 18 bytes, type 2 reaches 4096 bytes back\n"
  "with copies of up to 10.\n\n")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME korvex)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "small byte-aligned file compressor\n" ${korvex_about}
  "This package holds the command-line tool. Note that it exits with status 1\n"
  "on success and 0 after a reported problem.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkorvex0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "korvex compression library\n" ${korvex_about}
  "This package holds the shared library, with a C interface.")
# The dynamic linker's cache is refreshed by a trigger when the library comes
# or goes, so the package has no maintainer scripts: a postrm, even an empty
# one, would keep it in dpkg's list after removal, waiting for a purge.
# CPack writes a postinst and a postrm that call ldconfig for a library
# under /usr/lib unless the list below names files of those names; it adds
# only those that exist, so naming two that do not keeps both out.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers
  ${CMAKE_CURRENT_BINARY_DIR}/debian/no-scripts/postinst
  ${CMAKE_CURRENT_BINARY_DIR}/debian/no-scripts/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkorvex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkorvex0 (= ${korvex_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "korvex compression library (development files)\n" ${korvex_about}
  "This package holds the C and C++ headers, the static library and the\n"
  "CMake and pkg-config files.")
if(KORVEX_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korvex)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for one interpreter's ABI.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${KORVEX_PYTHON_VERSION}~), python3 (<< ${KORVEX_PYTHON_NEXT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "korvex compression for Python\n" ${korvex_about}
    "This package holds the Python module korvex, with the codec built in:\n"
    "compress and decompress any buffer in memory, in several threads at once.")
endif()
foreach(component TOOL LIB DEV PYTHON)
  string(REPLACE ";" "" CPACK_DEBIAN_${component}_DESCRIPTION "${CPACK_DEBIAN_${component}_DESCRIPTION}")
endforeach()
include(CPack)
