# The local stand-in service: where a stand-in build finds the test
# certificate its web views trust (made by the tests and ./scripts/ejecutar
# at run time). Only quillora_sustituto reads it (cmake/sustituto.cmake).
set(QUILLORA_CERTIFICADO_SUSTITUTO "${CMAKE_BINARY_DIR}/sustituto/certificado.pem" CACHE FILEPATH
    "The stand-in service's TLS certificate (PEM), trusted only by quillora_sustituto")
file(WRITE ${CMAKE_BINARY_DIR}/generado/sustituto.hpp.in
"// Generated: the stand-in service's settings.\n#pragma once\n\nnamespace sustituto {\ninline constexpr const char* certificado = \"@QUILLORA_CERTIFICADO_SUSTITUTO@\";\n}\n")
configure_file(${CMAKE_BINARY_DIR}/generado/sustituto.hpp.in ${CMAKE_BINARY_DIR}/generado/sustituto.hpp @ONLY)
