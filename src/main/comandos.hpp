// The bodies of the program's 18 commands, one function each, defined by the
// module that owns the command. Each takes the whole call: it reads its own
// arguments (kit/canal/argumentos.hpp), runs, and answers exactly once through
// llamada.respuesta. The dispatcher runs the synchronous ones in place and
// moves the asynchronous ones (abrir_salida, abrir_tabla_mvps,
// abrir_ver_live, datos_de_la_maquina, guardar_en_descargas, and the three
// keychain commands) into a task on the runtime first. A body left out fails the link.
#pragma once

#include "kit/kit.hpp"

#define QUILLORA_COMANDO(nombre) void nombre(kit::Llamada&& llamada)

namespace quillora {

// src/main (keychain, version)
QUILLORA_COMANDO(leer_clave);
QUILLORA_COMANDO(guardar_clave);
QUILLORA_COMANDO(olvidar_clave);
QUILLORA_COMANDO(version_de_la_app);
// src/atajos
QUILLORA_COMANDO(configurar_atajos);
QUILLORA_COMANDO(estado_de_atajos);
// src/salida
QUILLORA_COMANDO(abrir_salida);
QUILLORA_COMANDO(cerrar_salida);
QUILLORA_COMANDO(estado_de_salida);
QUILLORA_COMANDO(colocar_salida);
QUILLORA_COMANDO(salida_al_fondo);
QUILLORA_COMANDO(salida_siempre_encima);
// src/tabla_mvps, src/ver_live
QUILLORA_COMANDO(abrir_tabla_mvps);
QUILLORA_COMANDO(cerrar_tabla_mvps);
QUILLORA_COMANDO(abrir_ver_live);
// src/maquina
QUILLORA_COMANDO(id_del_equipo);
QUILLORA_COMANDO(datos_de_la_maquina);
// src/descargas
QUILLORA_COMANDO(guardar_en_descargas);

}  // namespace quillora

#undef QUILLORA_COMANDO
