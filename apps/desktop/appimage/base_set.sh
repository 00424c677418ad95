# Sourced by the packing script and the package checks, so both read the base set the same way:
# base_set_load <base-libraries file>, then in_base <soname> succeeds for a library the host provides.
base_set_load() {
  mapfile -t base < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | sed '/^$/d')
}

in_base() {
  local pattern
  for pattern in "${base[@]}"; do
    # shellcheck disable=SC2254
    case $1 in $pattern) return 0 ;; esac
  done
  return 1
}
