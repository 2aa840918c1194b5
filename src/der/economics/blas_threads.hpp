#pragma once
// CBC's LP solver factorises through the system's LAPACK and BLAS, whichever the machine selects. A threaded
// BLAS (OpenBLAS, by default one thread per core) starts its pool when the library loads and reads its size
// from the environment then. Every calculation already has a process of its own, so a pool per process only
// competes with the other workers and races with the solver's own thread.

namespace tarvolt::der::economics {

// Sets OPENBLAS_NUM_THREADS and OMP_NUM_THREADS to 1 (the counts the threaded BLAS builds read when they load),
// whatever they held. Call it at process start, before any thread exists: the environment is not safe to change
// while another thread may read it, and the processes this one spawns inherit it. Opening CBC calls it too,
// where it changes nothing once the program's start has.
void one_blas_thread();

}  // namespace tarvolt::der::economics
