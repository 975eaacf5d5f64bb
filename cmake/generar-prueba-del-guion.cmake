# The page script's test runs it in JavaScriptCore (part of WebKitGTK) when
# that is installed. The test program is made in tests/, after this file, so
# the link is added once the whole tree has been read.
pkg_check_modules(JSC IMPORTED_TARGET GLOBAL javascriptcoregtk-4.1)
function(_quillora_prueba_del_guion_con_jsc)
  if(JSC_FOUND AND TARGET test_guion_en_js)
    target_link_libraries(test_guion_en_js PRIVATE PkgConfig::JSC)
    target_compile_definitions(test_guion_en_js PRIVATE QUILLORA_CON_JSC=1)
  endif()
endfunction()
cmake_language(DEFER CALL _quillora_prueba_del_guion_con_jsc)
