# Read by the install (build/cmake_install.cmake): puts the plugins' files
# into their directory the way package managers do. Each file is written
# under a temporary name in that directory (the same file system), given its
# final mode, and renamed over the file it replaces, so a check that starts
# at any moment of an install runs the old file or the new one, never a
# missing, half-written or not yet executable one. The manifest
# (install_manifest.txt) names the final names; DESTDIR works as for
# install(); `cmake --install --strip` strips the programs.
#
#   qmp_install_replacing(<dir> [STRIP <strip>] FILES <file>...)
#
# Every file is installed with mode 0755 under its own name.
function(qmp_install_replacing dir)
  cmake_parse_arguments(I "" "STRIP" "FILES" ${ARGN})
  set(to "$ENV{DESTDIR}${dir}")
  file(MAKE_DIRECTORY "${to}")
  set(manifest ${CMAKE_INSTALL_MANIFEST_FILES})
  foreach(file IN LISTS I_FILES)
    get_filename_component(name "${file}" NAME)
    # A dot file: no core or glob of the directory takes it for a plugin. An
    # install killed midway leaves it behind, and the next one writes over
    # it.
    set(temporary "${to}/.${name}.new")
    message(STATUS "Installing: ${to}/${name}")
    file(COPY_FILE "${file}" "${temporary}" RESULT failed)
    if(NOT failed AND I_STRIP AND CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND "${I_STRIP}" "${temporary}" RESULT_VARIABLE failed)
    endif()
    if(NOT failed)
      file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
      file(RENAME "${temporary}" "${to}/${name}" RESULT failed)
    endif()
    # A failed step (a full disk) leaves the old file and no temporary one.
    if(failed)
      file(REMOVE "${temporary}")
      message(FATAL_ERROR "Cannot install ${to}/${name}: ${failed}")
    endif()
    list(APPEND manifest "${dir}/${name}")
  endforeach()
  set(CMAKE_INSTALL_MANIFEST_FILES "${manifest}" PARENT_SCOPE)
endfunction()
