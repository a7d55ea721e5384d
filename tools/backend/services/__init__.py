"""The back end's services, one module each; ALL lists them in the order
their listeners start."""
from services.auth import Auth
from services.catalogue import Catalogue
from services.content import Content
from services.images import Images
from services.logs import Logs
from services.radio import Radio

ALL = (Catalogue, Auth, Content, Images, Logs, Radio)
