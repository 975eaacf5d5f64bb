# The bundle's icon files under config/icons are drawn by the same code as the
# default window icon. They are committed; `generar_iconos <folder>` writes
# them again and `generar_iconos --comprobar <folder>` checks them.
quillora_paquete(ZLIB "zlib" "zlib1g-dev")
add_executable(generar_iconos ${CMAKE_SOURCE_DIR}/config/icons/generar.cpp)
target_compile_options(generar_iconos PRIVATE ${QUILLORA_AVISOS})
target_link_libraries(generar_iconos PRIVATE quillora_logica ZLIB::ZLIB)
