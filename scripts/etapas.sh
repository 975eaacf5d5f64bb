# Sourced by the scripts of scripts/ (which run with set -e): `etapa <name>
# <command...>` runs the command and says how long it took, by the wall clock
# and in CPU time of what it ran (on a busy machine the two part). With
# QUILLORA_TIEMPOS naming a file, each stage also appends its line there, and
# a stage that fails leaves its name in QUILLORA_TIEMPOS.falla
# (scripts/probar sums them up). Never call it in an `if` or beside `||`:
# that would turn set -e off inside it.

_cpu_de_los_hijos() {
  # utime + stime of the children waited for, in clock ticks (proc(5)).
  awk '{ print $16 + $17 }' "/proc/$$/stat"
}

_minutos() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

etapa() {
  local nombre="$1"
  shift
  local inicio=$SECONDS cpu_inicio
  cpu_inicio="$(_cpu_de_los_hijos)"
  echo "== $nombre" >&2
  if [ -n "${QUILLORA_TIEMPOS:-}" ]; then echo "$nombre" >"$QUILLORA_TIEMPOS.falla"; fi
  "$@"
  if [ -n "${QUILLORA_TIEMPOS:-}" ]; then rm -f "$QUILLORA_TIEMPOS.falla"; fi
  local s=$((SECONDS - inicio)) cpu linea
  cpu=$((($(_cpu_de_los_hijos) - cpu_inicio) / $(getconf CLK_TCK)))
  linea="$(printf '%-36s %6s   cpu %6s' "$nombre" "$(_minutos "$s")" "$(_minutos "$cpu")")"
  echo "== $linea" >&2
  if [ -n "${QUILLORA_TIEMPOS:-}" ]; then echo "$linea" >>"$QUILLORA_TIEMPOS"; fi
}
