# Read by CPack once per generator: where the application folder goes in each package.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tavlo)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # One folder named tavlo at the archive's top, whatever the version: install.sh copies it to
  # ~/.local/opt/tavlo, and an update replaces that folder with the one in a newer archive.
  set(CPACK_PACKAGE_FILE_NAME tavlo-${CPACK_PACKAGE_VERSION}-linux-${CPACK_TAVLO_ARCH_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /tavlo)
endif()
