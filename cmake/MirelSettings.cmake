# Build settings of the client. Defaults point at the local stand-in service so that a
# plain build runs out of the box; a release build overrides them on the command line.
set(MIREL_API_BASE_URL "https://127.0.0.1:8443/client" CACHE STRING "Service API base URL (https, ending in /client)")
set(MIREL_OFFICIAL_SITE_URL "https://127.0.0.1:8443/site" CACHE STRING "Official website")
set(MIREL_PRIVACY_SITE_URL "https://127.0.0.1:8443/privacy" CACHE STRING "Privacy-policy site")
set(MIREL_SERVICE_CHAT_URL "https://127.0.0.1:8443/chat" CACHE STRING "Customer-service chat page")
set(MIREL_SERVICE_CONTACT_URL "https://127.0.0.1:8443/contact" CACHE STRING "Customer-service contact link")
set(MIREL_TUNNEL_BYPASS_HOST "127.0.0.1" CACHE STRING "Host that the tunnel always lets bypass the line")
set(MIREL_LATENCY_TARGET "" CACHE STRING
    "host:port that the line latency probe connects to through each line; empty: the API base URL's host and port")
# The development certificates and their keys are made in the build folder, never in the
# source tree.
set(MIREL_DEV_CERTS_DEFAULT_DIR "${CMAKE_BINARY_DIR}/dev-certs")
set(MIREL_TRUSTED_CA_FILE "${MIREL_DEV_CERTS_DEFAULT_DIR}/ca.pem" CACHE FILEPATH
    "PEM certificate a development build trusts besides the system CAs; empty for a release build")
# A build folder configured before the certificates moved still names the source tree's copy.
if(MIREL_TRUSTED_CA_FILE STREQUAL "${CMAKE_SOURCE_DIR}/build/dev-certs/ca.pem")
  set(MIREL_TRUSTED_CA_FILE "${MIREL_DEV_CERTS_DEFAULT_DIR}/ca.pem" CACHE FILEPATH
      "PEM certificate a development build trusts besides the system CAs; empty for a release build" FORCE)
endif()

# Refuse a base URL that is not https: the client never talks to the service in the clear.
if(NOT MIREL_API_BASE_URL MATCHES "^https://[^/]+/client$")
  message(FATAL_ERROR "MIREL_API_BASE_URL must be an https URL ending in /client, got '${MIREL_API_BASE_URL}'")
endif()

if(NOT MIREL_LATENCY_TARGET STREQUAL "" AND NOT MIREL_LATENCY_TARGET MATCHES "^([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\]):[0-9]+$")
  message(FATAL_ERROR "MIREL_LATENCY_TARGET must be host:port, got '${MIREL_LATENCY_TARGET}'")
endif()

# The bypass host becomes the tunnel's one DOMAIN-KEYWORD rule. The tunnel refuses a rule
# without a value, and a comma or blank would change the rule's fields, so every global
# start would fail: such a build is refused here rather than shipped.
if(MIREL_TUNNEL_BYPASS_HOST STREQUAL "" OR MIREL_TUNNEL_BYPASS_HOST MATCHES "[, \t\r\n]")
  message(FATAL_ERROR
    "MIREL_TUNNEL_BYPASS_HOST must be a host name (no comma, blank or line break), got '${MIREL_TUNNEL_BYPASS_HOST}'")
endif()

# An extra CA is for talking to the local stand-in only. Its private key lies in the build
# folder, so a program that trusts it and talks to a real host could be intercepted by
# anyone holding that folder: such a build is refused.
if(MIREL_TRUSTED_CA_FILE
   AND NOT MIREL_API_BASE_URL MATCHES "^https://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?/client$")
  message(FATAL_ERROR
    "MIREL_TRUSTED_CA_FILE ('${MIREL_TRUSTED_CA_FILE}') embeds a development CA, which is only allowed "
    "with a loopback MIREL_API_BASE_URL, got '${MIREL_API_BASE_URL}'. A build for a real service must "
    "trust the system's CAs only: configure with -DMIREL_TRUSTED_CA_FILE= (the 'release' preset does).")
endif()
