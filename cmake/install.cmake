# What `cmake --install` puts in place and what `cpack -G DEB` packs.
#
# Two components: `tool` (the program and its man page: the Debian package)
# and `dev` (the codec library, its headers, the CMake package and the
# pkg-config file). A plain `cmake --install` installs both.

include(CMakePackageConfigHelpers)

set(KORVEX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvex")
set(KORVEX_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS korvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# Man pages are installed compressed, as Debian requires; -n keeps the name
# and time out of the gzip header so that the package is reproducible.
find_program(KORVEX_GZIP gzip)
set(korvex_man "${CMAKE_CURRENT_SOURCE_DIR}/doc/korvex.1")
if(KORVEX_GZIP)
  set(korvex_man_gz "${CMAKE_CURRENT_BINARY_DIR}/korvex.1.gz")
  add_custom_command(OUTPUT ${korvex_man_gz}
    COMMAND ${KORVEX_GZIP} -9 -n -c ${korvex_man} > ${korvex_man_gz}
    DEPENDS ${korvex_man}
    COMMENT "Compressing the man page")
  add_custom_target(korvex_man ALL DEPENDS ${korvex_man_gz})
  install(FILES ${korvex_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
else()
  install(FILES ${korvex_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

install(TARGETS korvex_shared korvex_static EXPORT korvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES
    lib/korvex.h
    lib/korvex.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvex COMPONENT dev)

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

# The pkg-config file finds the prefix from its own place, so the tree can be
# installed under any --prefix or moved afterwards.
file(RELATIVE_PATH KORVEX_PC_TO_PREFIX "/prefix/${KORVEX_PKGCONFIG_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" KORVEX_PC_TO_PREFIX "${KORVEX_PC_TO_PREFIX}")
configure_file(cmake/korvex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc DESTINATION ${KORVEX_PKGCONFIG_DIR} COMPONENT dev)

# The Debian package holds the tool alone: the program links the codec in.
set(KORVEX_MAINTAINER "korvex developers <korvex@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VENDOR "korvex developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small byte-aligned file compressor")
set(CPACK_PACKAGE_DESCRIPTION
  "korvex compresses one file into a small format of its own and restores it\n"
  "exactly. Two variants trade reach for copy length: type 1 reaches 2048 bytes\n"
  "back with copies of up to 18 bytes, type 2 reaches 4096 bytes back with\n"
  "copies of up to 10. Note that it exits with status 1 on success and 0 after\n"
  "a reported problem.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};korvex;tool;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
