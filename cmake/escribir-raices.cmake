# cmake -DENTRADA=file.pem -DSALIDA=file.cpp -P escribir-raices.cmake
# One string literal per certificate (each well under the length a compiler
# must accept), so the list stays readable in the generated source.
file(READ ${ENTRADA} _pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certificados "${_pem}")
list(LENGTH _certificados _cuantos)
if(_cuantos EQUAL 0)
  message(FATAL_ERROR "${ENTRADA} holds no certificate")
endif()
set(_texto "// Generated from kit/red/raices/raices-web.pem. Do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace kit::http::detalle {\n\nextern const std::string_view raices_web[];\nextern const size_t cantidad_de_raices_web;\n\nconst std::string_view raices_web[] = {\n")
foreach(_c IN LISTS _certificados)
  string(APPEND _texto "R\"PEM(${_c}\n)PEM\",\n")
endforeach()
string(APPEND _texto "};\nconst size_t cantidad_de_raices_web = ${_cuantos};\n\n}  // namespace kit::http::detalle\n")
file(WRITE ${SALIDA}.tmp "${_texto}")
file(COPY_FILE ${SALIDA}.tmp ${SALIDA} ONLY_IF_DIFFERENT)
file(REMOVE ${SALIDA}.tmp)
