// The precompiled test framework headers are compiled with this file.
