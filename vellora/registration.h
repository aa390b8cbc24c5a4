// Start-up registration of the content-catalog model with the service-model
// framework.
//
// RegisterCatalog files the catalog's 153 shapes (with their traits) in the
// assembly "com.zorvane.vellora" of the service "ContentCatalog", then its 39
// operations, which resolve their shapes by name in that assembly. Call it
// once, on the start-up thread, after pelvarmodel::InitRegistries() and
// before any other thread exists; the framework's registries take no lock.
// A second call changes nothing: every name is already registered (the
// framework then writes one line per operation on standard output).
#pragma once

namespace vellora {

// Shapes, then operations.
void RegisterCatalog();

// The two steps on their own. RegisterOperations needs the shapes: run before
// RegisterShapes, every operation fails to resolve its input shape.
void RegisterShapes();
void RegisterOperations();

}  // namespace vellora
