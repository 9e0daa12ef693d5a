# What `cmake --install` puts where, and the packages CPack makes of it:
# on Linux the shared object, header, CMake package and pkg-config file
# (Debian packages libtaskdrop1 and libtaskdrop-dev) and the taskdrop
# command with its man page (package taskdrop); on Windows a zip with the
# DLL, taskdrop.exe, header, module-definition file and import libraries for
# MinGW and MSVC.
include(CMakePackageConfigHelpers)

set(CPACK_PACKAGE_NAME taskdrop)
set(CPACK_PACKAGE_VENDOR "taskdrop developers")
set(CPACK_PACKAGE_CONTACT "taskdrop developers <developers@taskdrop.invalid>")
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TASKDROP_DESCRIPTION}")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(TASKDROP_ARCH win32)
  else()
    set(TASKDROP_ARCH win64)
  endif()
  set(msvc_lib ${CMAKE_BINARY_DIR}/lib/taskdrop.lib)
  install(TARGETS taskdrop
    RUNTIME DESTINATION bin
    ARCHIVE DESTINATION lib
    PUBLIC_HEADER DESTINATION include)
  if(TARGET taskdrop_tool)
    install(TARGETS taskdrop_tool RUNTIME DESTINATION bin)
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/taskdrop.def ${msvc_lib} DESTINATION lib)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME taskdrop-${PROJECT_VERSION}-${TASKDROP_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS taskdrop EXPORT taskdropTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
            NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/taskdrop)
  install(EXPORT taskdropTargets NAMESPACE taskdrop:: DESTINATION ${cmake_dir}
          COMPONENT dev)
  configure_package_config_file(cmake/taskdropConfig.cmake.in
    ${CMAKE_BINARY_DIR}/taskdropConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/taskdropConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/taskdropConfig.cmake
                ${CMAKE_BINARY_DIR}/taskdropConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT dev)

  # pkg-config: the prefix is found from the file's own place, so the file
  # is right for whatever prefix it is installed under.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH TASKDROP_PC_UP /prefix/${pc_dir} /prefix) # "../.." or deeper
  string(REGEX REPLACE "/$" "" TASKDROP_PC_UP "${TASKDROP_PC_UP}")
  configure_file(cmake/taskdrop.pc.in ${CMAKE_BINARY_DIR}/taskdrop.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/taskdrop.pc DESTINATION ${pc_dir} COMPONENT dev)

  # A man page with the version filled in, compressed without a time stamp
  # so that every architecture's package holds the same bytes (Multi-Arch:
  # same), as Debian installs man pages.
  function(taskdrop_man_page source section component)
    get_filename_component(name ${source} NAME_WE)
    configure_file(${source} ${CMAKE_BINARY_DIR}/man/${name}.${section} @ONLY)
    execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/man/${name}.${section}
                    OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${name}.${section}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${CMAKE_BINARY_DIR}/man/${name}.${section}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endfunction()
  # The function's, in the development package.
  taskdrop_man_page(${PROJECT_SOURCE_DIR}/doc/SaveFile.3.in 3 dev)

  # The command and its man page. Installed under a prefix of one's own, the
  # command finds the library beside it, in LIBDIR relative to BINDIR
  # ($ORIGIN/../lib); under /usr, where the loader looks anyway (and Debian
  # wants no search path in a package), it carries none.
  if(TARGET taskdrop_tool)
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      file(RELATIVE_PATH lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
      set_target_properties(taskdrop_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
    endif()
    install(TARGETS taskdrop_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    taskdrop_man_page(${PROJECT_SOURCE_DIR}/tools/taskdrop/cli/taskdrop.1.in 1 tool)
    # The README that taskdrop(1) refers to, and the example consumer.
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT tool)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/consumer.py
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tool)
    # watch as a service: systemd's unit template, its ExecStart the
    # installed command's, and the generator that gives each instance the
    # folders of its settings file (in PREFIX/lib/systemd, where systemd
    # looks for /usr and /usr/local), and a settings file to begin with.
    set(unit_in ${PROJECT_SOURCE_DIR}/packages/systemd/taskdrop-watch@.service.in)
    set(unit_out ${CMAKE_BINARY_DIR}/systemd/install/taskdrop-watch@.service)
    install(CODE "
      include(\"${PROJECT_SOURCE_DIR}/cmake/systemd_unit.cmake\")
      taskdrop_systemd_unit(\"${unit_in}\" \"${unit_out}\" \"\${CMAKE_INSTALL_PREFIX}\"
        \"${CMAKE_INSTALL_BINDIR}\" \"${CMAKE_INSTALL_DOCDIR}\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
           TYPE FILE FILES \"${unit_out}\")" COMPONENT tool)
    install(TARGETS taskdrop_watch_generator
            RUNTIME DESTINATION lib/systemd/system-generators COMPONENT tool)
    install(FILES ${PROJECT_SOURCE_DIR}/packages/systemd/tasks.conf
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tool)
    # Completion of bash (bash-completion loads it on first use) and zsh
    # (Debian's zsh reads vendor-completions).
    install(FILES ${CMAKE_BINARY_DIR}/completion/taskdrop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            COMPONENT tool)
    install(FILES ${CMAKE_BINARY_DIR}/completion/_taskdrop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tool)
  endif()

  # Debian's documentation files for each package (a native package: the
  # changelog is changelog.gz, made from CHANGELOG.md), byte for byte the
  # same on every architecture.
  option(TASKDROP_DEBIAN_DOCS "Install Debian's copyright and changelog files" OFF)
  if(TASKDROP_DEBIAN_DOCS)
    include(${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake)
    taskdrop_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md
      ${CMAKE_BINARY_DIR}/changelog "${CPACK_PACKAGE_CONTACT}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS CHANGELOG.md)
    set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
    execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog
                    OUTPUT_FILE ${changelog} COMMAND_ERROR_IS_FATAL ANY)
    foreach(row "runtime|libtaskdrop1" "dev|libtaskdrop-dev" "tool|taskdrop")
      taskdrop_split_row("${row}" component package)
      install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog}
              DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
              COMPONENT ${component})
    endforeach()
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  if(TARGET taskdrop_tool)
    list(APPEND CPACK_COMPONENTS_ALL tool)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtaskdrop1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps cannot read a foreign architecture's libraries here:
    # the dependencies are stated, from the newest symbol versions the
    # library uses (objdump -T), as the shlibs files map them.
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
      set(gcc_s 3.0) # GCC_3.0
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
      set(gcc_s 7) # GCC_7.0.0
    endif()
    # GLIBC_2.33, GLIBCXX_3.4.29
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
        "libc6 (>= 2.33), libgcc-s1 (>= ${gcc_s}), libstdc++6 (>= 11)")
    # The command: GLIBC_2.34, GCC_3.0, GLIBCXX_3.4.29 on both.
    set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libtaskdrop1 (= ${PROJECT_VERSION}), \
libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    # The command's other libraries as dpkg-shlibdeps finds them; the
    # library beside it (not installed on this machine) is named here.
    set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
    set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libtaskdrop1 (= ${PROJECT_VERSION})")
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
                                                ${PROJECT_SOURCE_DIR}/cmake/debian/symbols)
  # Every architecture's packages install side by side (Multi-Arch: same):
  # their files are in the architecture's library folder or the same bytes
  # on all of them.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/multiarch.cmake)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtaskdrop-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtaskdrop1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME taskdrop)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  # systemd loads its units again when the package comes and goes.
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/taskdrop/postinst
                                             ${PROJECT_SOURCE_DIR}/cmake/debian/taskdrop/postrm)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "command that writes, reads and consumes task files
taskdrop save writes one task file through the libtaskdrop library, as a
host program would; taskdrop read parses task files back into their nine
fields, for people or as JSON Lines; taskdrop watch hands each task of
watched folders on once, complete and in count order, claiming it by
rename so that several consumers share a folder, also as the systemd
service taskdrop-watch@NAME; taskdrop status tells what waits, what is in
progress and what failed.")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "library that writes one task file per call
taskdrop is loaded by host programs to hand tasks to another program. Its
one function, SaveFile, writes one new task file, named from the local
clock in milliseconds, into a folder that the host names.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "library that writes one task file per call (development files)
taskdrop is loaded by host programs to hand tasks to another program.
This package holds the header, the link to the shared object, and the
CMake and pkg-config files for building hosts against it.")
endif()

include(CPack)
