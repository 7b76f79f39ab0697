# What `cmake --install` puts in place:
#   include/            the programming interface's headers (holx/) and every
#                       kernel and platform header they include, in the same
#                       relative places, so that their includes hold
#   lib/                the engine's static libraries and the shared platform
#                       library they link
#   lib/cmake/HOLX/     the CMake package: find_package(HOLX) gives HOLX::holx
#                       (everything a client links) and HOLX::api, HOLX::objects,
#                       HOLX::kernel, HOLX::platform
#   lib/pkgconfig/      holx.pc (the libraries are static: pkg-config --static)
#   lib/holx/plugins/   the HOLX plug-in for the authoring host
#   bin/, share/applications/   the menu program and its desktop entry
# The stand-in host and the example programs are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HOLX_PACKAGE_VERSION 0.1.0)
set(HOLX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(HOLX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HOLX)
set(HOLX_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/holx/plugins)

# holx_public_header_closure(OUT INCLUDE_DIR HEADERS...): the headers of the
# source root that HEADERS include, directly or through each other, as paths
# relative to the source root. Quoted includes are looked up in INCLUDE_DIR
# first (the public headers), then in the source root. The scanned files
# become configure dependencies, so an include added later is installed too.
function(holx_public_header_closure out include_dir)
  set(queue ${ARGN})
  set(seen ${ARGN})
  set(found)
  while(queue)
    list(POP_FRONT queue header)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(STRINGS ${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      if(EXISTS ${include_dir}/${name})
        set(path ${include_dir}/${name})
      elseif(EXISTS ${PROJECT_SOURCE_DIR}/${name})
        set(path ${PROJECT_SOURCE_DIR}/${name})
        list(APPEND found ${name})
      else()
        message(FATAL_ERROR "${header} includes \"${name}\", which is neither a public header nor a header of the source root")
      endif()
      if(NOT path IN_LIST seen)
        list(APPEND seen ${path})
        list(APPEND queue ${path})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(TARGET holx_api)
  # ------------------------------------------------------------ headers
  set(HOLX_API_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/api/include)
  file(GLOB HOLX_API_HEADERS CONFIGURE_DEPENDS ${HOLX_API_INCLUDE_DIR}/holx/*.h)
  # Headers of the source root that clients include themselves though no
  # public header includes them: the bind parameter a client implements.
  set(HOLX_CLIENT_HEADERS)
  foreach(header api/sql/parameter.h)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${header})
      list(APPEND HOLX_CLIENT_HEADERS ${PROJECT_SOURCE_DIR}/${header})
    endif()
  endforeach()
  holx_public_header_closure(HOLX_ROOT_HEADERS ${HOLX_API_INCLUDE_DIR} ${HOLX_API_HEADERS} ${HOLX_CLIENT_HEADERS})
  foreach(header IN LISTS HOLX_CLIENT_HEADERS)
    file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR} ${header})
    list(APPEND HOLX_ROOT_HEADERS ${header})
  endforeach()
  install(FILES ${HOLX_API_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/holx)
  foreach(header IN LISTS HOLX_ROOT_HEADERS)
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
  endforeach()

  # ------------------------------------------------------------ libraries
  # The kernel links the shared platform library (the one the plug-in and
  # the host share), so that one is installed with the static libraries.
  add_library(holx_package INTERFACE)
  target_link_libraries(holx_package INTERFACE holx_api)
  set_target_properties(holx_package PROPERTIES EXPORT_NAME holx)
  set_target_properties(holx_api PROPERTIES EXPORT_NAME api)
  set_target_properties(holx_objects PROPERTIES EXPORT_NAME objects)
  set_target_properties(holx_kernel PROPERTIES EXPORT_NAME kernel)
  set_target_properties(holx_platform_shared PROPERTIES EXPORT_NAME platform)
  # The same names in the build tree, for a project that adds this one as a
  # sub-folder.
  add_library(HOLX::holx ALIAS holx_package)
  add_library(HOLX::api ALIAS holx_api)
  install(TARGETS holx_package holx_api holx_objects holx_kernel holx_platform_shared
    EXPORT HOLXTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # ------------------------------------------------------------ CMake package
  install(EXPORT HOLXTargets NAMESPACE HOLX:: DESTINATION ${HOLX_CMAKE_INSTALL_DIR})
  configure_package_config_file(${HOLX_PACKAGING_DIR}/HOLXConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/HOLXConfig.cmake
    INSTALL_DESTINATION ${HOLX_CMAKE_INSTALL_DIR})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/packaging/HOLXConfigVersion.cmake
    VERSION ${HOLX_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/HOLXConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/HOLXConfigVersion.cmake
    DESTINATION ${HOLX_CMAKE_INSTALL_DIR})

  # ------------------------------------------------------------ pkg-config
  # Written at install time, so that the prefix of `cmake --install --prefix`
  # is the one the file names.
  set(HOLX_PC_PREFIX "@HOLX_PC_PREFIX@")
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
      set(HOLX_PC_${kind} ${CMAKE_INSTALL_${kind}})
    else()
      set(HOLX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file(${HOLX_PACKAGING_DIR}/holx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/holx.pc.in @ONLY)
  install(CODE "
    set(HOLX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/packaging/holx.pc.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/packaging/holx.pc\" @ONLY)")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/holx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# ------------------------------------------------------------ the plug-in
# It finds the shared platform library two folders up, in lib/.
if(TARGET HOLX)
  file(RELATIVE_PATH plugin_to_lib /${HOLX_PLUGIN_INSTALL_DIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(HOLX PROPERTIES INSTALL_RPATH "$ORIGIN/${plugin_to_lib}")
  install(TARGETS HOLX LIBRARY DESTINATION ${HOLX_PLUGIN_INSTALL_DIR})
  if(NOT TARGET holx_api)
    install(TARGETS holx_platform_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()

# ------------------------------------------------------------ the menu program
if(TARGET runtime)
  install(FILES ${HOLX_PACKAGING_DIR}/holx-runtime.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
