"""The back end's services, one module each; ALL lists them in the order
their listeners start."""
from services.auth import Auth
from services.builds import Builds
from services.catalogue import Catalogue
from services.connectivity import Connectivity
from services.content import Content
from services.images import Images
from services.ingest import Ingest
from services.logs import Logs
from services.metrics import Metrics
from services.playback import Playback
from services.radio import Radio

ALL = (Catalogue, Auth, Content, Images, Logs, Playback, Radio, Connectivity, Ingest, Builds, Metrics)
