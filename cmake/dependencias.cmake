# Every package the build needs is looked for the same way: one that is
# missing stops the configure step naming it and the script that installs
# it, whichever package it is.

# Stops the configure step: `que` is missing; `paquetes` are the Debian
# packages that bring it; anything after them is said at the end.
function(quillora_falta que paquetes)
  list(JOIN ARGN "" _mas)
  message(FATAL_ERROR "${que} not found: run ./scripts/instalar-dependencias, which installs "
                      "${paquetes}${_mas}")
endfunction()

# find_package(nombre ...) that stops with quillora_falta when missing.
macro(quillora_paquete nombre que paquetes)
  find_package(${nombre} ${ARGN})
  if(NOT ${nombre}_FOUND)
    quillora_falta("${que}" "${paquetes}")
  endif()
endmacro()

# pkg_check_modules(prefijo ...) likewise.
macro(quillora_modulos prefijo que paquetes)
  pkg_check_modules(${prefijo} ${ARGN})
  if(NOT ${prefijo}_FOUND)
    quillora_falta("${que}" "${paquetes}")
  endif()
endmacro()

# find_program(variable nombre ...) likewise.
macro(quillora_programa variable nombre paquetes)
  find_program(${variable} ${nombre} ${ARGN})
  if(NOT ${variable})
    quillora_falta("the program ${nombre}" "${paquetes}")
  endif()
endmacro()
