# Writes updater settings for the test build of the program: the endpoint given and the key line
# of the minisign public key file PUB.
file(STRINGS ${PUB} lines)
list(GET lines 1 key)
file(WRITE ${OUT} "{\n  \"endpoints\": [\"${ENDPOINT}\"],\n  \"pubkey\": \"${key}\"\n}\n")
