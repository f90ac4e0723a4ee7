# Writes built_in_digests.cpp from its template with the SHA-256 digests of the
# OCR model files in LAYOUT. A missing file stops the build: the digests are
# never left empty or guessed.
#   cmake -DLAYOUT=<ocr model folder> -DTEMPLATE=<.cpp.in> -DOUT=<.cpp> -P built_in_digests.cmake
set(files
  KAVREL_OCR_V6_DET_ONNX_SHA256 v6-small/det.onnx
  KAVREL_OCR_V6_REC_ONNX_SHA256 v6-small/rec.onnx
  KAVREL_OCR_V6_DET_YML_SHA256 v6-small/det.yml
  KAVREL_OCR_V6_REC_YML_SHA256 v6-small/rec.yml
  KAVREL_OCR_CYRILLIC_REC_ONNX_SHA256 cyrillic/rec.onnx
  KAVREL_OCR_CYRILLIC_REC_YML_SHA256 cyrillic/rec.yml)
while(files)
  list(POP_FRONT files var file)
  if(NOT EXISTS "${LAYOUT}/${file}" OR IS_DIRECTORY "${LAYOUT}/${file}")
    message(FATAL_ERROR "OCR model digests: ${LAYOUT}/${file} is missing")
  endif()
  file(SHA256 "${LAYOUT}/${file}" ${var})
endwhile()
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
# Newer than the layout stamp even when the digests did not change.
file(TOUCH "${OUT}")
