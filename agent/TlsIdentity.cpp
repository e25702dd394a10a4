/*
 * Supplies the TLS listener's certificate and private key as DER bytes, taken from two PEM files
 * named in the environment or from one self-signed PEM file. EnsureSelfSignedIdentity creates that
 * file only when it is absent. It generates an RSA key, has MakeCertificate build and sign a
 * localhost certificate, and writes both to a private temporary file that is then hard-linked into
 * place. LoadTlsIdentity picks the source, then ReadCertificate and ReadPrivateKey turn the PEM
 * into DER. On any failure both vectors are left empty.
 */
#include "agent/TlsIdentity.h"

#include "agent/Log.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter, so every early return below releases
// what was allocated.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Validity from creation; the notAfter offset below is 60*60*24*825 = 71,280,000 seconds, computed
// in long.
const int CertificateDays = 825;

bool ReadCertificate(const std::string& path, std::vector<unsigned char>& der)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The first i2d call with a null output only measures. The second writes through a copy of the
    // pointer because i2d advances it. Only the first certificate in the file is read.
    int size = cert ? i2d_X509(cert.get(), nullptr) : -1;
    if (size <= 0) {
        Log("TLS identity: no certificate in %s\n", path.c_str());
        return false;
    }
    der.resize(static_cast<size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return true;
}

bool ReadPrivateKey(const std::string& path, std::vector<unsigned char>& der, int& type)
{
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    // A passphrase prompt would stall the agent: encrypted keys are refused.
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(
                         bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                   : nullptr);
    int size = key ? i2d_PrivateKey(key.get(), nullptr) : -1;
    if (size <= 0) {
        Log("TLS identity: no private key in %s\n", path.c_str());
        return false;
    }
    der.resize(static_cast<size_t>(size));
    unsigned char* out = der.data();
    i2d_PrivateKey(key.get(), &out);
    // type is written only when the key was read.
    type = EVP_PKEY_get_base_id(key.get());
    return true;
}

bool AddExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both the certificate itself because it signs itself; with no config
    // database only inline values work.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

X509Ptr MakeCertificate(EVP_PKEY* key)
{
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return nullptr;
    // Clearing the top bit keeps the 16-byte big-endian value from reading as negative in DER.
    serialBytes[0] &= 0x7F;  // a positive serial number
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The steps run in order and stop at the first failure. Version 2 means X.509 v3, which
    // extensions need. notBefore lies one hour back, so a peer whose clock is up to an hour behind
    // still accepts the certificate. Issuer and subject share one name. The SHA-256 signature
    // comes last because it covers every field set before it.
    bool ok = serial && X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * CertificateDays) != nullptr &&
              X509_set_pubkey(cert.get(), key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
              AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
              AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!ok) return nullptr;
    return cert;
}

}  // namespace

bool EnsureSelfSignedIdentity(const std::string& path)
{
    // Any existing file counts, whatever it holds; its content is checked only when
    // LoadTlsIdentity reads it.
    if (access(path.c_str(), F_OK) == 0) return true;

    KeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert = key ? MakeCertificate(key.get()) : nullptr;
    if (!cert) {
        Log("TLS identity: cannot create a certificate\n");
        return false;
    }

    // Written under a private name, then linked into place: the key is never
    // readable by others, and a concurrent start keeps whichever file came first.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    // O_EXCL refuses an existing temporary file rather than writing into it; the pid in the name
    // keeps two processes apart.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log("TLS identity: cannot write %s\n", temporary.c_str());
        return false;
    }
    // Sets the mode exactly, whatever the umask removed at open.
    fchmod(fd, 0600);
    FILE* file = fdopen(fd, "w");
    bool written = file != nullptr && PEM_write_X509(file, cert.get()) == 1 &&
                   PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose also closes fd, and a failed fclose counts as a failed write since buffered data may
    // be lost; if fdopen failed, fd is closed by hand.
    if (file != nullptr)
        written = (std::fclose(file) == 0) && written;
    else
        close(fd);
    // EEXIST means another start placed its file first; that file is kept and counts as success.
    // The temporary name is removed on every path after the write.
    bool placed = written && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    unlink(temporary.c_str());
    if (!placed) {
        Log("TLS identity: cannot write %s\n", path.c_str());
        return false;
    }
    Log("TLS identity: created %s\n", path.c_str());
    return true;
}

TlsIdentity LoadTlsIdentity()
{
    TlsIdentity identity;
    const char* certPath = std::getenv("TARN_TLS_CERT");
    const char* keyPath = std::getenv("TARN_TLS_KEY");
    // An unset variable and an empty one are treated alike.
    const bool haveCert = certPath != nullptr && *certPath != '\0';
    const bool haveKey = keyPath != nullptr && *keyPath != '\0';
    std::string certFile = DefaultIdentityFile;
    std::string keyFile = DefaultIdentityFile;
    if (haveCert || haveKey) {
        if (!haveCert || !haveKey) {
            Log("TLS identity: TARN_TLS_CERT and TARN_TLS_KEY must be set together\n");
            return identity;
        }
        certFile = certPath;
        keyFile = keyPath;
    } else if (!EnsureSelfSignedIdentity(DefaultIdentityFile)) {
        return identity;
    }
    // By default both parts come from the same file, certificate first. If either read fails both
    // vectors are cleared, so callers never get half an identity.
    if (!ReadCertificate(certFile, identity.certificate) ||
        !ReadPrivateKey(keyFile, identity.privateKey, identity.keyType)) {
        identity.certificate.clear();
        identity.privateKey.clear();
    }
    return identity;
}
