// Keeps the test helper library non-empty.
namespace ayuda_de_pruebas {
int vacio = 0;
}
