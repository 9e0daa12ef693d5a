# The systemd unit of watch with the paths of the prefix it is installed
# under: run at configure time for the build's copy (the tests), and by
# `cmake --install` with the prefix of the install (`--prefix` included),
# so that ExecStart names the command that was installed beside it. The
# settings stay in /etc/taskdrop for every prefix: the unit is the system's.
function(taskdrop_systemd_unit source output prefix bindir docdir)
  foreach(dir bindir docdir)
    if(IS_ABSOLUTE "${${dir}}")
      set(full_${dir} "${${dir}}")
    else()
      set(full_${dir} "${prefix}/${${dir}}")
    endif()
  endforeach()
  set(TASKDROP_UNIT_BINDIR "${full_bindir}")
  set(TASKDROP_UNIT_DOCDIR "${full_docdir}")
  configure_file(${source} ${output} @ONLY)
endfunction()
