# elastix's figures kept for byte-identical inputs. A test that measures elastix on fixtures it
# makes keeps the figures under the SHA-256 of everything they are a function of; when the inputs of
# a run hash the same, the kept figures are those elastix gives on them, and elastix need not run.
#   key(files, texts)        the SHA-256 of elastix's inputs (see below)
#   recorded(record, key)    the figure lines kept under key in the record file, or None
#   note(key, figures)       prints the key and the figures of a run, for the record
#   from_record(record, script, threads, what)
#                            for a fixture script run in its folder: the key of the folder's files and
#                            of the script from its first import of numpy on (the lines before it name
#                            the run's folder); the kept figures written to elastix.txt when the
#                            record holds the key. Returns (key, whether the figures were kept)
import hashlib, os, re, shutil, subprocess
import numpy as np


# The named files (by name and content), the texts (scripts and parameters, by content), numpy's
# version, the threads given to elastix or else what sets those it takes by default (the
# machine's processors, whatever the process's affinity; one thread gives other figures than
# several), and the elastix and transformix programs with every library they load.
def key(files, texts=(), threads=None):
    h = hashlib.sha256()

    def add(name, data):
        h.update(name.encode() + b'\0' + hashlib.sha256(data).digest())

    tools = [shutil.which('elastix'), shutil.which('transformix')]
    libs = set()
    for t in tools:
        for line in subprocess.run(['ldd', t], capture_output=True, text=True, check=True).stdout.splitlines():
            m = re.search(r'=> (/\S+)', line)
            if m:
                libs.add(m.group(1))
    for p in tools + sorted(libs):
        with open(p, 'rb') as f:
            add(p, f.read())
    for n in sorted(files):
        with open(n, 'rb') as f:
            add(n, f.read())
    for i, t in enumerate(texts):
        add('text %d' % i, t.encode())
    if threads is None:
        threads = (os.cpu_count(), os.environ.get('ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS'),
                   os.environ.get('ITK_NUMBER_OF_THREADS'))
    h.update(('numpy %s threads %r' % (np.__version__, threads)).encode())
    return h.hexdigest()


def recorded(record, k):
    lines = open(record).read().splitlines() if os.path.exists(record) else []
    if 'key ' + k not in lines:
        return None
    return ''.join(l + '\n' for l in lines if l and not l.startswith(('#', 'key ')))


def note(k, figures):
    print('elastix ran; for the record:\nkey %s\n%s' % (k, figures))


def from_record(record, script, threads, what):
    me = open(script).read()
    k = key([n for n in os.listdir('.') if os.path.isfile(n)], [me[me.index('import numpy as np, nibabel'):]], threads)
    kept = recorded(record, k)
    if kept is None:
        return k, False
    open('elastix.txt', 'w').write(kept)
    print('elastix %s: the record of these inputs' % what)
    return k, True
