/* A stand-in for whisper.cpp's shared library: the one text the linked
   speech program writes, so a transcript shows the library was loaded. */
const char* standin_whisper_transcript(void) { return "Hej från biblioteket"; }
