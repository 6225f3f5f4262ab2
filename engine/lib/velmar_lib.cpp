// libvelmar is assembled from the engine's static libraries; the exported C
// functions are defined next to the code they drive.
