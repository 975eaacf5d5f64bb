# The program for the local stand-in service (tools/sustituto), built beside
# quillora in the same tree with QUILLORA_SUSTITUTO=ON: `quillora_sustituto`
# opens QUILLORA_ORIGEN_SUSTITUTO and its web views trust the stand-in's test
# certificate. Only the sources that read what differs are compiled again (those
# that include ajustes.hpp, those of kit/gtk that test QUILLORA_SUSTITUTO); the
# rest of the program and of kit/gtk is linked from the objects quillora uses.
# quillora itself never trusts the test certificate.
set(QUILLORA_ORIGEN_SUSTITUTO "https://127.0.0.1:47613" CACHE STRING
    "The origin quillora_sustituto opens: the local stand-in service (https, 127.0.0.1 and a port)")
if(NOT QUILLORA_SUSTITUTO)
  return()
endif()
if(NOT "${QUILLORA_ORIGEN_SUSTITUTO}" MATCHES "^https://(127\\.0\\.0\\.1|localhost):[0-9]+$")
  message(FATAL_ERROR "QUILLORA_ORIGEN_SUSTITUTO must be https://127.0.0.1:<port> or https://localhost:<port>: "
                      "'${QUILLORA_ORIGEN_SUSTITUTO}'")
endif()
if(NOT QUILLORA_TOOLKIT STREQUAL "gtk")
  message(FATAL_ERROR "QUILLORA_SUSTITUTO needs QUILLORA_TOOLKIT=gtk: the stand-in is met through real web views")
endif()

# The stand-in's ajustes.hpp: the same settings with its origin as the main one.
function(_quillora_ajustes_del_sustituto)
  set(QUILLORA_ORIGEN_PRINCIPAL "${QUILLORA_ORIGEN_SUSTITUTO}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/ajustes.hpp.in ${CMAKE_BINARY_DIR}/generado/sustituto/ajustes.hpp @ONLY)
endfunction()
_quillora_ajustes_del_sustituto()

# A copy `nombre` of the static library `original` whose sources matching
# `marca` are compiled again (with what the caller adds); the others' objects
# are taken from `original`.
function(_quillora_variante original nombre marca)
  get_target_property(_fuentes ${original} SOURCES)
  get_target_property(_carpeta ${original} SOURCE_DIR)
  set(_otra_vez)
  set(_fuera)
  foreach(_f IN LISTS _fuentes)
    cmake_path(ABSOLUTE_PATH _f BASE_DIRECTORY ${_carpeta} NORMALIZE OUTPUT_VARIABLE _ruta)
    if(NOT EXISTS ${_ruta} OR NOT _ruta MATCHES "\\.cpp$")
      continue()  # generated at build time, or a header
    endif()
    file(STRINGS ${_ruta} _lineas REGEX "${marca}")
    if(_lineas)
      list(APPEND _otra_vez ${_ruta})
      # The object's name inside CMakeFiles/<original>.dir/, as CMake makes it.
      file(RELATIVE_PATH _relativa ${_carpeta} ${_ruta})
      string(REGEX REPLACE "([][.+*?^$()|\\\\])" "\\\\\\1" _relativa "${_relativa}")
      list(APPEND _fuera "/${original}\\.dir/${_relativa}\\.o$")
    endif()
  endforeach()
  if(NOT _otra_vez)
    message(FATAL_ERROR "no source of ${original} matches '${marca}': the stand-in program would not differ")
  endif()
  list(JOIN _fuera "|" _fuera)
  add_library(${nombre} STATIC ${_otra_vez} "$<FILTER:$<TARGET_OBJECTS:${original}>,EXCLUDE,${_fuera}>")
  foreach(_p IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_LIBRARIES
                      INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS INTERFACE_INCLUDE_DIRECTORIES
                      INTERFACE_LINK_LIBRARIES)
    get_target_property(_v ${original} ${_p})
    if(_v)
      set_property(TARGET ${nombre} PROPERTY ${_p} "${_v}")
    endif()
  endforeach()
endfunction()

# Once the whole tree is read, so that sources added late are counted.
function(_quillora_programa_del_sustituto)
  _quillora_variante(quillora_logica quillora_logica_sustituto "#include \"ajustes\\.hpp\"")
  target_include_directories(quillora_logica_sustituto BEFORE PRIVATE ${CMAKE_BINARY_DIR}/generado/sustituto)
  _quillora_variante(kit_gtk kit_gtk_sustituto "QUILLORA_SUSTITUTO")
  target_compile_definitions(kit_gtk_sustituto PRIVATE QUILLORA_SUSTITUTO=1)

  add_executable(quillora_sustituto $<TARGET_OBJECTS:quillora>)
  target_link_libraries(quillora_sustituto PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quillora_logica_sustituto>"
                        kit_gtk_sustituto)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quillora_programa_del_sustituto)
