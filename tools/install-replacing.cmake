# Read by the install (build/cmake_install.cmake): puts the plugins' files
# into their directory the way package managers do. Each file is written
# under a temporary name in that directory (the same file system), given its
# final mode and synced to the disk, and then renamed over the file it
# replaces, so a check that starts at any moment of an install runs the old
# file or the new one, never a missing, half-written or not yet executable
# one, and after a power loss the name holds the old file or the whole new
# one, never an empty one. The directory is synced after the renames. The
# manifest (install_manifest.txt) names the final names; DESTDIR works as for
# install(); `cmake --install --strip` strips the programs.
#
#   qmp_install_replacing(<dir> [STRIP <strip>] FILES <file>...)
#
# Every file is installed with mode 0755 under its own name, in the order
# given. CMake has no fsync of its own: coreutils' `sync` syncs the files
# named to it (fsync), all of one call at once.

# A failed step (a full disk) leaves the old files and no temporary one: the
# temporary files not yet renamed are removed.
macro(qmp_install_give_up text)
  file(REMOVE ${temporaries})
  message(FATAL_ERROR "${text}")
endmacro()

function(qmp_install_replacing dir)
  cmake_parse_arguments(I "" "STRIP" "FILES" ${ARGN})
  set(to "$ENV{DESTDIR}${dir}")
  file(MAKE_DIRECTORY "${to}")
  set(manifest ${CMAKE_INSTALL_MANIFEST_FILES})
  if(NOT I_FILES)
    return()
  endif()
  set(temporaries "")
  foreach(file IN LISTS I_FILES)
    get_filename_component(name "${file}" NAME)
    # A dot file: no core or glob of the directory takes it for a plugin. An
    # install killed midway leaves it behind, and the next one writes over
    # it.
    set(temporary "${to}/.${name}.new")
    list(APPEND temporaries "${temporary}")
    message(STATUS "Installing: ${to}/${name}")
    file(COPY_FILE "${file}" "${temporary}" RESULT failed)
    if(NOT failed AND I_STRIP AND CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND "${I_STRIP}" "${temporary}" RESULT_VARIABLE failed)
    endif()
    if(failed)
      qmp_install_give_up("Cannot install ${to}/${name}: ${failed}")
    endif()
    file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  endforeach()
  execute_process(COMMAND sync -- ${temporaries} RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    string(STRIP "${why}" why)
    qmp_install_give_up("Cannot install into ${to}: sync ended with ${failed}: ${why}")
  endif()
  foreach(file IN LISTS I_FILES)
    get_filename_component(name "${file}" NAME)
    file(RENAME "${to}/.${name}.new" "${to}/${name}" RESULT failed)
    if(failed)
      qmp_install_give_up("Cannot install ${to}/${name}: ${failed}")
    endif()
    list(REMOVE_AT temporaries 0)
    list(APPEND manifest "${dir}/${name}")
  endforeach()
  execute_process(COMMAND sync -- "${to}" RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    string(STRIP "${why}" why)
    message(FATAL_ERROR "Cannot sync ${to} after installing into it: sync ended with ${failed}: ${why}")
  endif()
  set(CMAKE_INSTALL_MANIFEST_FILES "${manifest}" PARENT_SCOPE)
endfunction()
