#!/bin/sh
# The objects of the 512-bit kernel build may define no shared symbol outside their own width:
# their entry points (`name<double, 512>(...)` / `name<float, 512>(...)`) and the helpers in
# the wispen::simd::width512 namespace. Any other global or weak definition (an inline helper
# or template instance that the compiler kept out of line) could stand in for the 256-bit copy
# at link time and then fault on a processor without AVX-512. The exception-personality
# pointer is data, shared by every object.
# Arguments: the objects, as one ';'-separated list or as separate arguments.
set -eu
status=0
for list in "$@"; do
  for object in $(printf '%s' "$list" | tr ';' ' '); do
    shared=$(nm --defined-only "$object" | awk '$2 ~ /^[A-Z]$/ {print $3}')
    others=$(printf '%s\n' "$shared" |
             grep -Ev '^_ZN6wispen[0-9]+[A-Za-z0-9_]+I[df]Li512EE|^_ZN6wispen4simd8width512|^DW\.ref\.__gxx_personality_v0$|^$' || true)
    if [ -n "$others" ]; then
      echo "$object defines shared symbols outside its width:"
      printf '%s\n' "$others" | c++filt
      status=1
    fi
    count=$(printf '%s\n' "$shared" | grep -Ec '^_ZN6wispen[0-9]+[A-Za-z0-9_]+I[df]Li512EE' || true)
    echo "$object: $count 512-bit entry points"
    [ "$count" -gt 0 ] || status=1
  done
done
exit $status
