# Sourced by the benchmark scripts: wall times from the shell's own clock, so that no helper process starts
# inside a timed run.

# elapsed_us NAME START END: NAME gets the microseconds from START to END, two readings of $EPOCHREALTIME.
# The decimal separator (a point, or a comma in some locales) is dropped to leave whole microseconds, and 10#
# keeps a leading zero from being read as octal.
elapsed_us() {
    printf -v "$1" '%d' $(( 10#${3//[.,]/} - 10#${2//[.,]/} ))
}
