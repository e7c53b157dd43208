# Turns the PEM public key that verifies update manifests into a C++ source holding
# its modulus (256 bytes, most significant first) and public exponent.
# Input: OPENSSL (the openssl program), PEM (the public key file), OUT (the source to write).
# A file that holds a private key is refused: only the public half belongs in the program.

file(READ "${PEM}" pem_text)
if(pem_text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "${PEM} holds a private key; ORVEX_MANIFEST_PUBLIC_KEY must name the public half only "
                        "(openssl pkey -in private.pem -pubout -out public.pem)")
endif()

execute_process(COMMAND "${OPENSSL}" rsa -pubin -in "${PEM}" -noout -modulus
                OUTPUT_VARIABLE modulus_line RESULT_VARIABLE modulus_result ERROR_VARIABLE modulus_error
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${OPENSSL}" rsa -pubin -in "${PEM}" -noout -text
                OUTPUT_VARIABLE key_text RESULT_VARIABLE text_result ERROR_QUIET)
if(NOT modulus_result EQUAL 0 OR NOT text_result EQUAL 0)
    message(FATAL_ERROR "${PEM} is not an RSA public key in PEM form (BEGIN PUBLIC KEY): ${modulus_error}")
endif()

if(NOT modulus_line MATCHES "^Modulus=([0-9A-Fa-f]+)$")
    message(FATAL_ERROR "unexpected openssl output for ${PEM}: ${modulus_line}")
endif()
string(TOLOWER "${CMAKE_MATCH_1}" modulus)
string(LENGTH "${modulus}" modulus_length)
if(NOT modulus_length EQUAL 512 OR NOT key_text MATCHES "\\(2048 bit\\)")
    message(FATAL_ERROR "${PEM} is not a 2048-bit RSA key; manifests are verified with a 2048-bit key")
endif()

if(NOT key_text MATCHES "Exponent: ([0-9]+)")
    message(FATAL_ERROR "no public exponent found in ${PEM}")
endif()
set(exponent "${CMAKE_MATCH_1}")
if(exponent LESS 3 OR exponent GREATER 4294967295)
    message(FATAL_ERROR "the public exponent of ${PEM} (${exponent}) does not fit 32 bits")
endif()

set(modulus_bytes "")
foreach(offset RANGE 0 510 2)
    string(SUBSTRING "${modulus}" ${offset} 2 byte)
    math(EXPR column "${offset} % 32")
    if(offset GREATER 0 AND column EQUAL 0)
        string(APPEND modulus_bytes "\n        ")
    endif()
    string(APPEND modulus_bytes "0x${byte},")
endforeach()

file(WRITE "${OUT}.tmp"
"// Generated at build time from ${PEM}; do not edit.
#include \"update/ManifestPublicKey.h\"

const platform::Rs256PublicKey kManifestPublicKey = {
    {
        ${modulus_bytes}
    },
    ${exponent}u,
};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
