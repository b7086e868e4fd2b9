# Writes a C++ source that carries a module's resource script (the identifiers it includes,
# then the .rc text) as the string TrvResourceScript, which the platform's dialog engine
# reads the module's dialog templates from.
# Inputs: OUTPUT (the .cpp to write), INPUTS (the files, in order).
set(script "")
foreach(input ${INPUTS})
  file(READ ${input} text)
  string(APPEND script "${text}\n")
endforeach()
file(WRITE ${OUTPUT} "// Generated from the module's resource script; do not edit.\n"
  "extern \"C\" {\n"
  "extern const char* const TrvResourceScript;\n"
  "const char* const TrvResourceScript = R\"TRVRC(${script})TRVRC\";\n"
  "}\n")
