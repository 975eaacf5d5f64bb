# The tests' network helpers (a real HTTPS server on 127.0.0.1, minisign keys
# and signatures, the updater's test trust) as a library of their own, for the
# test programs of the real toolkit, which cannot link the in-memory one. A
# tests/gtk/prueba_*.cpp that carries a "// con la red de prueba" line is
# linked with it once every target is defined.
if(QUILLORA_PRUEBAS)
  add_library(red_de_prueba STATIC EXCLUDE_FROM_ALL
              ${CMAKE_SOURCE_DIR}/tests/ayuda/firmas.cpp
              ${CMAKE_SOURCE_DIR}/tests/ayuda/servidor_https.cpp
              ${CMAKE_SOURCE_DIR}/tests/ayuda/red_del_actualizador.cpp)
  target_include_directories(red_de_prueba PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(red_de_prueba PUBLIC kit)
  target_compile_options(red_de_prueba PRIVATE ${QUILLORA_AVISOS})

  function(quillora_enlazar_red_de_prueba)
    file(GLOB _fuentes ${CMAKE_SOURCE_DIR}/tests/gtk/prueba_*.cpp)
    foreach(_fuente ${_fuentes})
      get_filename_component(_nombre ${_fuente} NAME_WE)
      file(STRINGS ${_fuente} _marca REGEX "^// con la red de prueba")
      if(_marca AND TARGET ${_nombre})
        target_link_libraries(${_nombre} PRIVATE red_de_prueba)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillora_enlazar_red_de_prueba)
endif()
