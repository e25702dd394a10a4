#pragma once
#include <string>
#include <vector>

// The TLS listener's certificate and private key, as DER bytes.
//
// TARN_TLS_CERT and TARN_TLS_KEY name PEM files. Without them the identity is
// a self-signed certificate for "localhost" and 127.0.0.1, created on the first
// start in the working directory ("tarn-identity.pem", owner-only) and reused
// afterwards. Failures leave the vectors empty and are logged.
struct TlsIdentity {
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> privateKey;
    int keyType = 0;  // EVP_PKEY_* of privateKey
};

TlsIdentity LoadTlsIdentity();

// Creates the self-signed identity file at path (mode 0600) if it is absent.
bool EnsureSelfSignedIdentity(const std::string& path);

constexpr const char* DefaultIdentityFile = "tarn-identity.pem";
