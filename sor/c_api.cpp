// The C interface. See vellink_sor.h.
#include "vellink_sor.h"

#include "compare.h"
#include "json.h"
#include "sor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Gives C callers a handle for reading, querying and comparing trace files. VelSorRead parses once
// and keeps the result, its JSON and the trace arrays in the handle, so the query functions only
// lend pointers into it, good until VelSorClose. VelSorCompare takes two handles and returns
// separate text that the caller owns and hands to VelSorFree.
struct VelSorFile {
    sor::ReadResult read;
    std::string path;
    std::string json;
    std::vector<double> km;
    std::vector<double> db;
};

namespace {

char *Copy(const std::string &s) {
    // The extra byte holds the terminating zero, which the memcpy copies too.
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, s.c_str(), s.size() + 1);
    }
    return out;
}

} // namespace

extern "C" {

// A failed read still yields a handle, so its status and error text can be asked for; null means
// the handle itself could not be allocated.
VelSorFile *VelSorRead(const char *path) {
    VelSorFile *file = new (std::nothrow) VelSorFile;
    if (file == nullptr) {
        return nullptr;
    }
    file->path = path != nullptr ? path : "";
    file->read = sor::ReadFile(file->path);
    if (file->read.ok()) {
        file->json = sor::FileJson(file->read.file, file->path, false);
        sor::TraceOf(file->read.file, file->km, file->db);
    } else {
        file->json = "{" + sor::Quote("error") + ":" + sor::Quote(file->read.error) + "}\n";
    }
    return file;
}

int32_t VelSorStatus(const VelSorFile *file) {
    // A null handle reports the same status as a file that would not open.
    if (file == nullptr || file->read.failure == sor::ReadResult::Failure::Open) {
        return VELSOR_CANNOT_OPEN;
    }
    return file->read.ok() ? VELSOR_READ : VELSOR_NOT_SOR;
}

const char *VelSorJson(const VelSorFile *file) {
    return file != nullptr ? file->json.c_str() : "{}";
}

int64_t VelSorTrace(const VelSorFile *file, const double **km, const double **db) {
    if (file == nullptr) {
        return 0;
    }
    if (km != nullptr) {
        *km = file->km.data();
    }
    if (db != nullptr) {
        *db = file->db.data();
    }
    // TraceOf gives both arrays this one length; 0 means no trace.
    return static_cast<int64_t>(file->km.size());
}

void VelSorClose(VelSorFile *file) {
    delete file;
}

char *VelSorCompare(const VelSorFile *reference, const VelSorFile *current, double toleranceKm,
                    double lossThresholdDb, double reflectanceThresholdDb,
                    double deviationThresholdDb) {
    if (reference == nullptr || current == nullptr || !reference->read.ok() ||
        !current->read.ok()) {
        return nullptr;
    }
    // A negative or non-finite value here makes Compare use its default.
    sor::CompareOptions options;
    options.toleranceKm = toleranceKm;
    options.lossThresholdDb = lossThresholdDb;
    options.reflectanceThresholdDb = reflectanceThresholdDb;
    options.deviationThresholdDb = deviationThresholdDb;
    const sor::Comparison c = sor::Compare(reference->read.file, current->read.file, options);
    return Copy(sor::ComparisonJson(c, reference->path, current->path, true));
}

void VelSorFree(char *text) {
    std::free(text);
}

} // extern "C"
