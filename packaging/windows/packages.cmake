# Builds the Windows packages from a finished build tree (cmake -P, from the build's
# windows-packages target):
#   Quindle-<version>-win64.zip   portable: the programs keep their files beside them
#   Quindle-<version>-Setup.exe   per-user installer of the installed builds
# Variables: SOURCE_DIR BINARY_DIR VERSION ZIP MAKENSIS
set(out ${BINARY_DIR}/packages)
set(portable_name Quindle-${VERSION}-win64)
set(portable ${out}/stage/${portable_name})
set(setup ${out}/stage/setup)
file(REMOVE_RECURSE ${out}/stage)
file(MAKE_DIRECTORY ${portable}/bin)

# Portable: the build's own programs, with the example models in bin\models, where a
# portable copy looks for models.
file(COPY ${BINARY_DIR}/bin/quindle-cli.exe ${BINARY_DIR}/bin/quindle-desk.exe DESTINATION ${portable}/bin)
file(COPY ${SOURCE_DIR}/examples/models DESTINATION ${portable}/bin)
file(COPY ${BINARY_DIR}/lib DESTINATION ${portable})
configure_file(${SOURCE_DIR}/packaging/windows/README.txt ${portable}/README.txt @ONLY NEWLINE_STYLE CRLF)
file(REMOVE ${out}/${portable_name}.zip)
execute_process(COMMAND ${ZIP} -q -r -9 -X ${out}/${portable_name}.zip ${portable_name}
  WORKING_DIRECTORY ${out}/stage COMMAND_ERROR_IS_FATAL ANY)

# Installer: what `cmake --install` puts in place (the installed builds, lib\, models\).
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${setup}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# What the uninstaller (and an update) removes: each installed file and folder by name.
set(installed "")
file(GLOB programs RELATIVE ${setup}/bin ${setup}/bin/*)
foreach(name ${programs})
  string(APPEND installed "Delete \"$INSTDIR\\bin\\${name}\"\n")
endforeach()
foreach(dir lib models)
  file(GLOB entries RELATIVE ${setup}/${dir} ${setup}/${dir}/*)
  foreach(name ${entries})
    string(APPEND installed "RMDir /r \"$INSTDIR\\${dir}\\${name}\"\n")
  endforeach()
endforeach()
file(WRITE ${out}/stage/installed.nsh "${installed}")
file(GLOB_RECURSE staged ${setup}/*)
set(bytes 0)
foreach(f ${staged})
  file(SIZE ${f} size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()
math(EXPR size_kb "${bytes} / 1024")
execute_process(COMMAND ${MAKENSIS} -V2 -DVERSION=${VERSION} -DSTAGE=${setup}
    -DICON=${SOURCE_DIR}/packaging/icons/quindle.ico -DOUTFILE=${out}/Quindle-${VERSION}-Setup.exe
    -DSIZE_KB=${size_kb} -DINSTALLED=${out}/stage/installed.nsh ${SOURCE_DIR}/packaging/windows/quindle.nsi
  COMMAND_ERROR_IS_FATAL ANY)
