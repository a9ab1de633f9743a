# Run by CPack after it has installed the application folder into its staging tree and before it
# packs it: what a package needs beyond the folder itself.
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(app ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
set(src ${CPACK_TAVLO_SOURCE_DIR})

if(CPACK_GENERATOR STREQUAL "DEB")
  # The folder stays whole at /opt/tavlo; the programs are linked into /usr/bin, and the files the
  # desktop reads (entry, icons, metainfo), the manual pages and the documentation move to where
  # Debian keeps them.
  file(MAKE_DIRECTORY ${root}/usr/bin ${root}/usr/share/doc)
  foreach(program tavlo-desktop mattecut boxfollow)
    file(CREATE_LINK ${CPACK_PACKAGING_INSTALL_PREFIX}/bin/${program} ${root}/usr/bin/${program}
         SYMBOLIC)
  endforeach()
  foreach(folder applications icons metainfo man)
    file(RENAME ${app}/share/${folder} ${root}/usr/share/${folder})
  endforeach()
  file(RENAME ${app}/share/doc/tavlo ${root}/usr/share/doc/tavlo)
  file(REMOVE_RECURSE ${app}/share/doc)
  string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${root}/changelog
       "tavlo (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
       "  * Tavlo ${CPACK_PACKAGE_VERSION}.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${now}\n")
  execute_process(COMMAND gzip -9nc ${root}/changelog
                  OUTPUT_FILE ${root}/usr/share/doc/tavlo/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${root}/changelog)
  file(COPY ${src}/lintian-overrides/tavlo DESTINATION ${root}/usr/share/lintian/overrides)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  file(COPY ${src}/install.sh DESTINATION ${app}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                        WORLD_EXECUTE)
endif()
