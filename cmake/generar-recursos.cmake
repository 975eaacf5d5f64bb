# The embedded asset table: every file of config/carga compressed with Brotli
# into a generated source of the program library.
add_executable(comprimir_recursos ${CMAKE_SOURCE_DIR}/tools/comprimir_recursos.cpp)
target_compile_options(comprimir_recursos PRIVATE ${QUILLORA_AVISOS})
target_link_libraries(comprimir_recursos PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE _archivos_de_carga CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/carga/*)
set(_argumentos_de_carga)
foreach(_archivo ${_archivos_de_carga})
  file(RELATIVE_PATH _relativa ${CMAKE_SOURCE_DIR}/config/carga ${_archivo})
  list(APPEND _argumentos_de_carga "/${_relativa}" ${_archivo})
endforeach()

set(_recursos_generados ${CMAKE_BINARY_DIR}/generado/recursos_incrustados.cpp)
add_custom_command(
  OUTPUT ${_recursos_generados}
  COMMAND comprimir_recursos ${_recursos_generados} ${_argumentos_de_carga}
  DEPENDS comprimir_recursos ${_archivos_de_carga}
  COMMENT "Compressing the loading page into the asset table"
  VERBATIM)
target_sources(quillora_logica PRIVATE ${_recursos_generados})
