/* libonnxruntime.so.1 for linking only: OrtGetApiBase without a version node,
 * so that what links against it records an unversioned reference, which binds
 * to the release found at run time. Never installed, never run. */
void OrtGetApiBase(void);
void OrtGetApiBase(void) {}
