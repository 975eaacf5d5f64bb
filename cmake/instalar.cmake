# Installing like a desktop program: `cmake --install build`.
#   bin/quillora
#   share/applications/<bundle identifier>.desktop
#   share/icons/hicolor/{32x32,128x128,256x256}/apps/<bundle identifier>.png
# The identity is read from config/configuracion.hpp, so the entry, its icon
# and the windows' class never drift from what the program carries.
file(STRINGS ${CMAKE_SOURCE_DIR}/config/configuracion.hpp _identidad
     REGEX "^inline constexpr std::string_view (NOMBRE_DE_PRODUCTO|IDENTIFICADOR_DE_PAQUETE|NOMBRE_INTERNO) = ")
foreach(linea IN LISTS _identidad)
  string(REGEX REPLACE "^inline constexpr std::string_view ([A-Z_]+) = \"([^\"]*)\";.*" "\\1;\\2" par "${linea}")
  list(GET par 0 clave)
  string(TOLOWER "${clave}" clave)
  list(GET par 1 valor)
  set(QUILLORA_${clave} "${valor}")
endforeach()
if(NOT QUILLORA_identificador_de_paquete OR NOT QUILLORA_nombre_de_producto OR NOT QUILLORA_nombre_interno)
  message(FATAL_ERROR "the identity could not be read from config/configuracion.hpp")
endif()

include(GNUInstallDirs)
install(TARGETS quillora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Exec is the installed program's full path, quoted as desktop entries quote.
set(QUILLORA_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/${QUILLORA_nombre_interno}")
string(REPLACE "\\" "\\\\\\\\" QUILLORA_EXEC "${QUILLORA_EXEC}")
foreach(c IN ITEMS "\"" "`" "$")
  string(REPLACE "${c}" "\\\\${c}" QUILLORA_EXEC "${QUILLORA_EXEC}")
endforeach()
string(REPLACE "%" "%%" QUILLORA_EXEC "${QUILLORA_EXEC}")
set(QUILLORA_ENTRADA ${CMAKE_BINARY_DIR}/generado/${QUILLORA_identificador_de_paquete}.desktop)
configure_file(${CMAKE_SOURCE_DIR}/config/escritorio.desktop.in ${QUILLORA_ENTRADA} @ONLY)
install(FILES ${QUILLORA_ENTRADA} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

foreach(par IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET par 0 archivo)
  list(GET par 1 tamano)
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${archivo}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${tamano}/apps
          RENAME ${QUILLORA_identificador_de_paquete}.png)
endforeach()
