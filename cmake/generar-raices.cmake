# The built-in list of public web roots, turned into a source of kit at build
# time from the committed PEM file.
set(_raices_pem ${CMAKE_SOURCE_DIR}/kit/red/raices/raices-web.pem)
set(_raices_cpp ${CMAKE_BINARY_DIR}/generado/raices_web.cpp)
add_custom_command(
  OUTPUT ${_raices_cpp}
  COMMAND ${CMAKE_COMMAND} -DENTRADA=${_raices_pem} -DSALIDA=${_raices_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/escribir-raices.cmake
  DEPENDS ${_raices_pem} ${CMAKE_SOURCE_DIR}/cmake/escribir-raices.cmake
  COMMENT "Raíces web integradas"
  VERBATIM)
target_sources(kit_red PRIVATE ${_raices_cpp})
