// The translation unit that the precompiled headers are built for
// (cmake/Precompiled.cmake); it has nothing of its own.
